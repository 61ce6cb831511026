// "qxauthor serverfolder", read back with the patcher's own readers of the
// version map, the server list and the dimension server file.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "patcher/net/patch_set_format.h"
#include "patcher/net/server_directory.h"
#include "patcher/net/version_map.h"
#include "tests/patchset/patchset_test_support.h"
#include "tests/support/test_installation.h"

namespace qx::test {
namespace {

using rtpatch::testing::Snapshot;

// Four stand-in files of a set, with extensions in the case given.
void WriteSet(const std::string& a_sFolder, const std::string& a_sStem, const char* a_pzExtensions[4]) {
  // The file names use the extensions in the case passed in, but each file's content always uses
  // kPatchExtensions[i]. So a lowercase-named set still holds the same content the route check
  // expects.
  for (int i = 0; i < 4; ++i) WriteFile(a_sFolder + "/" + a_sStem + "." + a_pzExtensions[i], PatchStem(a_sStem) + " " + kPatchExtensions[i]);
}

// Decompresses a whole gzip file into a string. If the file can't be opened, it returns a visible
// marker text, so comparisons fail with something readable.
std::string Gunzip(const std::string& a_sPath) {
  gzFile gz = gzopen(a_sPath.c_str(), "rb");
  if (!gz) return "<cannot open>";
  std::string out;
  char buffer[4096];
  int n;
  while ((n = gzread(gz, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

class ServerFolderTest : public ::testing::Test {
 protected:
  // The site folder lives inside m_dir, so every test gets a fresh one.
  std::string Site() const { return m_dir / "site"; }
  TestInstallation m_install;  // the log of the map reader lands here
  TempDir m_dir;
};

TEST_F(ServerFolderTest, SetsPresentArePublishedInChainOrder) {
  const char* upper[4] = {"RTP", "RES", "CHK", "SIG"};
  const char* lower[4] = {"rtp", "res", "chk", "sig"};
  // By name, v10.0-v11.0 sorts before v9.0-v10.0; the map must still list v9.0-v10.0 first.
  WriteSet(m_dir / "sets", "V10-0-V11-0", upper);
  // Lowercase names must still be found and published.
  WriteSet(m_dir / "sets", "v9-0-v10-0", lower);
  // A second --sets folder, and a to-version with a suffix, "_B".
  WriteSet(m_dir / "more", "V11-0-V11-1_B", upper);
  ASSERT_EQ(Author({"serverfolder", "--quiet", "--sets", m_dir / "sets", "--sets", m_dir / "more", Site()}).status, 0);

  const std::string map = ReadFile(Site() + "/map");
  // The map lists each set in chain order, and the suffix keeps its case: "11.1_B".
  EXPECT_EQ(map, "9.0 10.0\n10.0 11.0\n11.0 11.1_B\n");
  // The target is given as "11.1_b", yet the route must still reach it through all three sets.
  const RouteResult_t route = ComputeRoute("9.0", "11.1_b", ParseVersionMap(map, "site"));
  EXPECT_TRUE(route.reachesTarget);
  ASSERT_EQ(route.route.size(), 3u);
  // Every file of the route lies where the patcher asks for it.
  for (const std::string& name : route.route) {
    for (const char* extension : kPatchExtensions) {
      // Each file's path is built the way the patcher builds it, with an empty base.
      const std::string file = Site() + RemotePatchFile("", name, extension);
      ASSERT_TRUE(std::filesystem::exists(file)) << file;
      EXPECT_EQ(ReadFile(file), PatchStem(name) + " " + extension);
    }
  }
}

TEST_F(ServerFolderTest, NamedPatchesMaintenanceAndServerLists) {
  const char* upper[4] = {"RTP", "RES", "CHK", "SIG"};
  WriteSet(m_dir / "sets", "V1-2-V1-3", upper);
  WriteFile(m_dir / "files/Quorvex.exe", "launcher bytes");
  WriteFile(m_dir / "files/data.bin", std::string(100000, 'd'));
  // Covers a named --patch, two maintenance files, two server lines, and a dimension URL written
  // into the installation.
  ASSERT_EQ(Author({"serverfolder", "--quiet", "--sets", m_dir / "sets", "--patch", "v1.2-v1.3",
                    "--maintenance-version", "1.3", "--maintain", m_dir / "files/Quorvex.exe", "--maintain",
                    "0a1b=" + (m_dir / "files/data.bin"), "--server", "127.0.0.1:8080/patches", "--server",
                    "backup;3;example.net:80", "--installation", m_install.Root(), "--dimension",
                    "http://127.0.0.1:8080/", Site()})
                .status,
            0);
  EXPECT_EQ(ReadFile(Site() + "/map"), "1.2 1.3\n");
  // The folder name is lowercase and dotted, while the files in it keep their uppercase names.
  EXPECT_TRUE(std::filesystem::exists(Site() + "/v1.2-v1.3/V1-2-V1-3.SIG"));
  // Without "NAME=", the maintained file is published under its own name plus ".gz".
  EXPECT_EQ(Gunzip(Site() + "/Maintenance/1.3/Quorvex.exe.gz"), "launcher bytes");
  // With "0a1b=", the entry is named 0a1b whatever the source file is called.
  EXPECT_EQ(Gunzip(Site() + "/Maintenance/1.3/0a1b.gz"), std::string(100000, 'd'));

  std::array<std::vector<ServerInfo_t>, PatchServerAccess_c::kServerGroups> groups;
  EXPECT_EQ(ParsePatchServerList(ReadFile(Site() + "/patchservers.txt"), groups), ServerListEnd_t::kEnd);
  // A server line with no name or group lands in group 0, split into host, port and path.
  ASSERT_EQ(groups[0].size(), 1u);
  EXPECT_EQ(groups[0][0].host, "127.0.0.1");
  EXPECT_EQ(groups[0][0].port, 8080);
  EXPECT_EQ(groups[0][0].path, "/patches");
  // "backup;3;example.net:80" gives group 3 the name "backup".
  ASSERT_EQ(groups[3].size(), 1u);
  EXPECT_EQ(groups[3][0].name, "backup");

  const auto dimension = ReadDimensionServers(m_install / "cd_image/data/launcher/DimensionServer.url");
  ASSERT_EQ(dimension.size(), 1u);
  EXPECT_EQ(dimension[0].port, 8080);
  // The given URL ended in "/", and the dimension file points at patchservers.txt beneath it.
  EXPECT_EQ(dimension[0].path, "/patchservers.txt");

  // Again with a further patch, map only: the map grows, nothing is repeated.
  ASSERT_EQ(Author({"serverfolder", "--quiet", "--patch", "v1.2-v1.3", "--patch", "v1.3-v1.4", Site()}).status, 0);
  EXPECT_EQ(ReadFile(Site() + "/map"), "1.2 1.3\n1.3 1.4\n");
  EXPECT_FALSE(std::filesystem::exists(Site() + "/v1.3-v1.4"));
}

TEST_F(ServerFolderTest, RefusedInputChangesNoSite) {
  const char* upper[4] = {"RTP", "RES", "CHK", "SIG"};
  WriteSet(m_dir / "sets", "V1-V2", upper);
  WriteSet(m_dir / "unsigned", "V2-V3", upper);
  // Removing the signature turns this into an unsigned set, which must be refused.
  std::filesystem::remove(m_dir / "unsigned/V2-V3.SIG");
  // An existing site, which a refused command must leave as it is.
  ASSERT_EQ(Author({"serverfolder", "-q", "--sets", m_dir / "sets", Site()}).status, 0);
  const Tree site = Snapshot(Site());
  const std::string sets = m_dir / "sets";
  const struct {
    const char* name;
    author::Args args;
    int status;
    std::string message;
  } cases[] = {
      {"name without -v", {"--patch", "15.1-15.2"}, 1, "is not a patch name"},
      {"name with two -v", {"--patch", "v1-v2-v3"}, 1, "is not a patch name"},
      {"name without a to-version", {"--patch", "v1-v"}, 1, "is not a patch name"},
      {"set not in the folders", {"--sets", sets, "--patch", "v7-v8"}, 1, "no patch set V7-V8"},
      {"set without its signature", {"--sets", sets, "--sets", m_dir / "unsigned"}, 1, "has no V2-V3.SIG"},
      {"sets folder missing", {"--sets", m_dir / "nothing"}, 1, "is not a folder"},
      {"maintenance name with a folder",
       {"--maintenance-version", "1", "--maintain", "a/b=" + (m_dir / "sets/V1-V2.RTP")}, 1, "cannot name"},
      {"maintenance file missing", {"--maintenance-version", "1", "--maintain", m_dir / "nothing"}, 1,
       "is not a readable file"},
      {"server line without a port", {"--server", "a;0;hostonly"}, 1, "no ':' before a port"},
      {"server port too large", {"--sets", sets, "--server", "127.0.0.1:99999"}, 1,
       "port 99999 is not a port number (1 to 65535)"},
      {"server port zero", {"--server", "a;0;host:0/x"}, 1, "port 0 is not"},
      {"server port missing", {"--server", "host:/x"}, 1, "no port number"},
      {"server group not a digit", {"--server", "a;x;host:80"}, 1, "group 'x'"},
      {"dimension port too large", {"--installation", m_install.Root(), "--dimension", "http://127.0.0.1:70000/"}, 1,
       "port 70000"},
      {"dimension without a port", {"--installation", m_install.Root(), "--dimension", "http://127.0.0.1/"}, 1,
       "is not [http://]HOST:PORT[/FOLDER]"},
      {"installation missing", {"--installation", m_dir / "nothing", "--dimension", "http://x:1/"}, 1,
       "is not a folder"},
      {"maintenance without its version", {"--maintain", m_dir / "sets/V1-V2.RTP"}, 2, "goes with"},
      {"dimension without an installation", {"--dimension", "http://x:1/"}, 2, "goes with"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is run against both the existing site and a site that does not yet exist.
    for (const std::string& target : {Site(), m_dir / "new-site"}) {
      author::Args args = {"serverfolder"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.push_back(target);
      const AuthorResult_t r = Author(args);
      EXPECT_EQ(r.status, c.status);
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    EXPECT_EQ(Snapshot(Site()), site);
    // A refused command never creates the new site folder.
    EXPECT_FALSE(std::filesystem::exists(m_dir / "new-site"));
  }
  // With no site folder given, the command fails with a usage error, status 2.
  EXPECT_EQ(Author({"serverfolder", "--quiet"}).status, 2);
  EXPECT_FALSE(std::filesystem::exists(m_install / "cd_image/data/launcher/DimensionServer.url"))
      << "the installation is only written when everything else went in";

  // What a run adds to a site comes in whole, and nothing of its work stays behind.
  WriteSet(m_dir / "more", "V2-V3", upper);
  ASSERT_EQ(Author({"serverfolder", "-q", "--sets", m_dir / "more", "--server", "127.0.0.1:8080", Site()}).status, 0);
  // The new set is appended to the map after the existing entry.
  EXPECT_EQ(ReadFile(Site() + "/map"), "1 2\n2 3\n");
  EXPECT_TRUE(std::filesystem::exists(Site() + "/v2-v3/V2-V3.SIG"));
  for (const auto& entry : std::filesystem::directory_iterator(m_dir.path())) {
    // No entry in m_dir may start with '.', so any hidden scratch folder the run left behind would
    // fail here.
    EXPECT_NE(entry.path().filename().string().rfind('.', 0), 0u) << entry.path();
  }
}

}  // namespace
}  // namespace qx::test
