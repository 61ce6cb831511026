// The patch-server access against nginx on loopback, serving a folder laid
// out like a real patch server.
#include <gmock/gmock.h>

#include "patcher/base/install_paths.h"
#include "tests/net/net_e2e_support.h"
#include "tests/support/nginx_server.h"

namespace qx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the shared network fixture against nginx on loopback, which serves the same site folder;
// only the nginx port, not the fault server's, is written into the installation's URL file and the
// server list.
class NginxTest : public NetE2eTest {
 protected:
  void SetUp() override {
    QX_REQUIRE_NGINX();
    NetE2eTest::SetUp();
    std::string error;
    // nginx must be running before its port is read, so the URL file and the server list are
    // written only after Start succeeds.
    ASSERT_TRUE(m_nginx.Start(&error)) << error;
    const std::string self = "127.0.0.1:" + std::to_string(m_nginx.GetPort());
    WriteBytes(m_install / "cd_image/data/launcher/DimensionServer.url", "http://" + self + "/dim/servers.txt\r\n");
    // The list names two servers on the same nginx, "main" below /patches and "mirror" below
    // /mirror; no test writes a map below /mirror.
    m_site.Write("dim/patchservers.txt", "main;0;" + self + "/patches\r\nmirror;1;" + self + "/mirror\r\n");
  }
  // The installed copy of a set's file, e.g. stem "V1-0-V1-1" and "RTP" give
  // "Patches/V1-0-V1-1.RTP" below the installation.
  std::string Local(const PatchSetContent_t& a_set, const std::string& a_sExtension) const {
    return m_install / ("Patches/" + a_set.stem + "." + a_sExtension);
  }

  NginxServer_c m_nginx{m_site.Root()};
};

TEST_F(NginxTest, ARouteOfSeveralPatchesIsFoundDownloadedAndVerified) {
  // The map lines are out of order and include a 0.9 to 1.0 step that is not needed; starting from
  // "version.id" 1.0, only the three steps 1.0→1.1→1.2→1.3 reach the target 1.3.
  m_site.Write("patches/map", "1.0 1.1\n1.1 1.2\n0.9 1.0\n1.2 1.3\n");
  const PatchSetContent_t sets[] = {m_site.AddPatch("patches", "1.0", "1.1", 1000),
                                    m_site.AddPatch("patches", "1.1", "1.2", 300000),
                                    m_site.AddPatch("patches", "1.2", "1.3", 20000)};
  TestConnection_c conn;
  conn.SetTargetVersion("1.3");
  bool servers = false, patches = false;
  InWindow([&](CQuorvexPatcherDlg&) {
    servers = conn.GetPatchServers();
    patches = servers && conn.GetPatches();
  });
  EXPECT_TRUE(servers);
  EXPECT_TRUE(patches);
  EXPECT_THAT(conn.GetRoute(), ElementsAre("v1.0-v1.1", "v1.1-v1.2", "v1.2-v1.3"));
  ASSERT_EQ(1u, conn.GetGoodServers().size());  // the mirror has no map
  EXPECT_EQ("main", conn.GetGoodServers()[0].name);
  for (const PatchSetContent_t& set : sets) {
    for (const char* extension : kPatchExtensions) EXPECT_EQ(set.Of(extension), ReadBytes(Local(set, extension)));
  }
  EXPECT_TRUE(Boxes().empty());
  // The access log shows the requests went through nginx: the server list, the HEAD size pass and
  // the GET downloads.
  const std::string access = m_nginx.ReadAccessLog();
  EXPECT_THAT(access, HasSubstr("\"GET /dim/patchservers.txt HTTP/1.1\" 200"));
  EXPECT_THAT(access, HasSubstr("\"HEAD /patches/v1.1-v1.2/V1-1-V1-2.RTP HTTP/1.1\" 200"));
  EXPECT_THAT(access, HasSubstr("\"GET /patches/v1.2-v1.3/V1-2-V1-3.SIG HTTP/1.1\" 200"));
}

TEST_F(NginxTest, AnInterruptedDownloadIsResumedAndTheSetVerified) {
  m_site.Write("patches/map", "1.0 1.1\n");
  const PatchSetContent_t set = m_site.AddPatch("patches", "1.0", "1.1", 1 << 20);
  // A 400000-byte prefix of the 1 MiB RTP makes the download continue from there, so nginx must
  // answer 206 and never send the whole file with 200.
  WriteSiteFile(Local(set, "RTP"), set.rtp.substr(0, 400000));  // what an interrupted run left
  TestConnection_c conn;
  conn.SetTargetVersion("1.1");
  bool result = false;
  InWindow([&](CQuorvexPatcherDlg&) { result = conn.GetPatchServers() && conn.GetPatches(); });
  EXPECT_TRUE(result);
  EXPECT_EQ(set.rtp, ReadBytes(Local(set, "RTP")));
  const std::string access = m_nginx.ReadAccessLog();
  EXPECT_THAT(access, HasSubstr("\"GET /patches/v1.0-v1.1/V1-0-V1-1.RTP HTTP/1.1\" 206"));
  EXPECT_THAT(access, Not(HasSubstr("\"GET /patches/v1.0-v1.1/V1-0-V1-1.RTP HTTP/1.1\" 200")));
}

TEST_F(NginxTest, MaintenanceFetchesAndDecompressesAndReportsAMissingFile) {
  m_site.Write("patches/map", "1.0 1.1\n");
  m_site.Write("patches/Maintenance/1.0/Quorvex.exe.gz", GzipOf(std::string(200000, 'L') + "launcher"));
  std::filesystem::create_directories(GetUserDataPath());
  // Two files are listed but only Quorvex.exe.gz is on the site, so the second fetch fails and the
  // single "Cancel" answer ends Maintain with false.
  WriteBytes(GetUserDataPath() + "Maintenance.dat", "Quorvex.exe patchw32.dll");
  Answers({"Cancel"});
  TestConnection_c conn;
  conn.SetTargetVersion("");
  bool result = true;
  InWindow([&](CQuorvexPatcherDlg&) { result = conn.Maintain("1.0"); });
  EXPECT_FALSE(result);
  // The fetched file is stored decompressed under its name without ".gz", and the compressed copy
  // is not left behind.
  EXPECT_EQ(std::string(200000, 'L') + "launcher", ReadBytes(m_install / "Quorvex.exe"));
  EXPECT_FALSE(std::filesystem::exists(m_install / "Quorvex.exe.gz"));
  EXPECT_EQ(std::vector<std::string>{"InetConnection_c::Maintain():\nError getting file "
                                     "'/patches/Maintenance/1.0/patchw32.dll.gz'\nbecause the requested file does not "
                                     "exist!\n\nClick Retry to try again, or Cancel to abort."},
            BoxTexts());
  EXPECT_THAT(m_nginx.ReadAccessLog(), HasSubstr("\"GET /patches/Maintenance/1.0/Quorvex.exe.gz HTTP/1.1\" 200"));
}

}  // namespace
}  // namespace qx::test
