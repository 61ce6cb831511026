// Maintenance against a real HTTP server: the request, the pairing with
// "checksums.chk", the change of server, decompression, the Retry/Cancel
// question and a user's cancel.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "patcher/base/install_paths.h"
#include "patcher/integrity/maintenance.h"
#include "tests/net/net_e2e_support.h"

namespace qx::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class MaintenanceTest : public NetE2eTest {
 protected:
  void SetUp() override {
    NetE2eTest::SetUp();
    // Both DimensionServer.url and every server-list entry use this host, so the list, the maps
    // and the files are all served by the one test server.
    const std::string self = "127.0.0.1:" + std::to_string(Port());
    WriteBytes(m_install / "cd_image/data/launcher/DimensionServer.url", self + "/\r\n");
    // Entry a comes first, and the first test's GET order shows server a is asked before b.
    m_site.Write("patchservers.txt", "a;0;" + self + "/a\r\nb;1;" + self + "/b\r\n");
    // Both servers publish the same map, and the first test shows both maps fetched before any
    // maintenance file.
    m_site.Write("a/map", "1.0 1.1\n");
    m_site.Write("b/map", "1.0 1.1\n");
    m_conn.SetTargetVersion("");  // as the window leaves it for a maintenance run
  }
  void Request(const std::string& a_sLine) {
    // The user-data directory is created first so that the request file can be written.
    std::filesystem::create_directories(GetUserDataPath());
    WriteBytes(RequestFile(), a_sLine);
  }
  static std::string RequestFile() { return GetUserDataPath() + "Maintenance.dat"; }
  void Offer(const std::string& a_sServer, const std::string& a_sName, const std::string& a_sContent) {
    // The file is stored gzipped as name + ".gz" under Maintenance/1.0, the folder that Maintain's
    // default argument selects.
    m_site.Write(a_sServer + "/Maintenance/1.0/" + a_sName + ".gz", GzipOf(a_sContent));
  }
  bool Maintain(const std::string& a_sArgument = "1.0") {
    bool result = false;
    // Maintain runs inside the dialog window so that boxes can be shown and a close of the window
    // can cancel the run.
    InWindow([&](CQuorvexPatcherDlg&) { result = m_conn.Maintain(a_sArgument); });
    return result;
  }

  // Second runs within a test use a fresh TestConnection_c rather than this one.
  TestConnection_c m_conn;
};

TEST_F(MaintenanceTest, FixedNamesAreFetchedDecompressedAndPutInPlace) {
  WriteBytes(m_install / "Quorvex.exe", "old launcher");
  Offer("a", "Quorvex.exe", "new launcher");
  Offer("a", "VARNOK.PUB", "new key");
  // The two spaces between the names show that runs of spaces separate the names.
  Request("Quorvex.exe  VARNOK.PUB");
  // Words after "1.0" do not change the folder: the requests below still use Maintenance/1.0.
  EXPECT_TRUE(Maintain("1.0 and more"));
  EXPECT_EQ("new launcher", ReadBytes(m_install / "Quorvex.exe"));
  // The name keeps the letters requested; the installation finds it without regard to case.
  EXPECT_EQ("new key", ReadBytes(m_install / "cd_image/data/launcher/VARNOK.PUB"));
  EXPECT_FALSE(std::filesystem::exists(m_install / "cd_image/data/launcher/varnok.pub"));
  // The downloaded .gz is removed once it is decompressed, and VARNOK.PUB is moved away from the
  // root.
  EXPECT_FALSE(std::filesystem::exists(m_install / "Quorvex.exe.gz"));
  EXPECT_FALSE(std::filesystem::exists(m_install / "VARNOK.PUB"));
  // A successful run deletes the request file.
  EXPECT_FALSE(std::filesystem::exists(RequestFile()));
  EXPECT_TRUE(Boxes().empty());
  // The files come from server a alone, in the order they were requested, after the server list
  // and both maps.
  EXPECT_THAT(RequestTargets("GET"), ElementsAre("GET /patchservers.txt", "GET /a/map", "GET /b/map",
                                                 "GET /a/Maintenance/1.0/Quorvex.exe.gz",
                                                 "GET /a/Maintenance/1.0/VARNOK.PUB.gz"));
  const std::string log = m_install.LogText();
  EXPECT_THAT(log, HasSubstr("Getting file /a/Maintenance/1.0/Quorvex.exe.gz to Quorvex.exe.gz\n"));
  EXPECT_THAT(log, HasSubstr("Decompressing Quorvex.exe.gz\n"));
  EXPECT_THAT(log, HasSubstr("Renamed VARNOK.PUB to cd_image\\data\\launcher\\VARNOK.PUB\n"));
  // Quorvex.exe is decompressed at its final path, so it needs no rename.
  EXPECT_THAT(log, Not(HasSubstr("Renamed Quorvex.exe")));
  EXPECT_THAT(log, HasSubstr("Setting timeout to -1 seconds\n"));
}

TEST_F(MaintenanceTest, KeysGoToTheLocalPathsOfTheirLinesWhateverTheRequestOrder) {
  // checksums.chk holds a comment line, a blank line and keys of mixed case, and it lists b before
  // a, the reverse of the request order. A lowercase "keya" still matches the requested KEYA, and
  // data\b.dat is created although it did not exist.
  WriteBytes(m_install / "cd_image/data/launcher/checksums.chk",
             "# installation\r\ndata\\b.dat:KEYB\r\n\r\ndata\\a.dat:keya\r\n");
  std::filesystem::create_directories(m_install / "data");
  WriteBytes(m_install / "data/a.dat", "damaged");
  Offer("a", "KEYA", "alpha");
  Offer("a", "KEYB", "beta");
  Request("KEYA KEYB");
  EXPECT_TRUE(Maintain());
  EXPECT_EQ("alpha", ReadBytes(m_install / "data/a.dat"));
  EXPECT_EQ("beta", ReadBytes(m_install / "data/b.dat"));
  // No "Internal error" means every requested key found a line, so the file list and the path list
  // stayed the same size.
  EXPECT_THAT(m_install.LogText(), Not(HasSubstr("Internal error")));
}

// A key of the form of a digest is the digest of the file it asks for: a file
// that differs from it replaces nothing, and the next server is asked.
TEST_F(MaintenanceTest, AFileThatDiffersFromItsDigestKeyIsTakenFromTheNextServer) {
  // This key is the MD5 digest of "alpha", so only the content "alpha" matches it.
  const std::string key = Md5Of("alpha");
  WriteBytes(m_install / "cd_image/data/launcher/checksums.chk", "data\\a.dat:" + key + "\r\n");
  std::filesystem::create_directories(m_install / "data");
  Offer("a", key, "forged");
  Offer("b", key, "alpha");
  Request(key);
  EXPECT_TRUE(Maintain());
  EXPECT_EQ("alpha", ReadBytes(m_install / "data/a.dat"));
  EXPECT_FALSE(std::filesystem::exists(m_install / key));
  // The mismatch is logged once, for server a, because server b's copy matches.
  EXPECT_EQ(1, m_install.CountInLog("InetConnection_c::Maintain(): '" + key +
                                    "' does not match its checksum, getting it again...\n"));
  EXPECT_TRUE(Boxes().empty());

  // No server has the true file: the user is asked, and nothing forged is left.
  ui::CTranscript::Instance().Clear();
  // Now both servers offer content that does not match the digest.
  Offer("b", key, "forged too");
  Request(key);
  Answers({"Cancel"});
  TestConnection_c conn;
  bool result = true;
  InWindow([&](CQuorvexPatcherDlg&) { result = conn.Maintain("1.0"); });
  EXPECT_FALSE(result);
  EXPECT_EQ(1u, Boxes().size());
  // The data/a.dat that held "alpha" after the first run is gone, and no forged copy takes its
  // place.
  EXPECT_FALSE(std::filesystem::exists(m_install / "data/a.dat"));
  EXPECT_FALSE(std::filesystem::exists(m_install / key));
}

TEST_F(MaintenanceTest, AKeyTheListDoesNotKnowFailsTheRunWithoutTouchingOtherFiles) {
  WriteBytes(m_install / "cd_image/data/launcher/checksums.chk", "data\\a.dat:KEYA\r\n");
  std::filesystem::create_directories(m_install / "data");
  Offer("a", "KEYA", "alpha");
  // UNKNOWN is offered, yet the run never asks for it, because its key has no line in
  // checksums.chk.
  Offer("a", "UNKNOWN", "stray");
  Request("KEYA UNKNOWN");
  EXPECT_FALSE(Maintain());
  EXPECT_EQ("alpha", ReadBytes(m_install / "data/a.dat"));  // put in place before the run failed
  const std::string log = m_install.LogText();
  EXPECT_THAT(log, HasSubstr("Internal error: Filemapping array had different size than filearray.\n"));
  EXPECT_THAT(log, HasSubstr("InetConnection_c::Maintain(): No local path for 'UNKNOWN' in checksums.chk.\n"
                             "Maintenance failed.\n"));
  EXPECT_THAT(RequestTargets("GET"), Not(::testing::Contains("GET /a/Maintenance/1.0/UNKNOWN.gz")));
}

TEST_F(MaintenanceTest, AFileMissingOrDamagedOnOneServerIsTakenFromTheNext) {
  struct Case_t {
    const char* name;
    bool damagedOnA;  // false: missing on A
  } cases[] = {{"missing", false}, {"damaged", true}};
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    m_install.ClearLog();
    if (c.damagedOnA) {
      // 50000 identical bytes compress to a small stream, and keeping only its first half makes
      // decompression fail, not the download.
      const std::string gz = GzipOf(std::string(50000, 'q'));
      m_site.Write("a/Maintenance/1.0/Quorvex.exe.gz", gz.substr(0, gz.size() / 2));
    }
    Offer("b", "Quorvex.exe", "from b");
    Request("Quorvex.exe");
    TestConnection_c conn;
    bool result = false;
    InWindow([&](CQuorvexPatcherDlg&) { result = conn.Maintain("1.0"); });
    EXPECT_TRUE(result);
    EXPECT_EQ("from b", ReadBytes(m_install / "Quorvex.exe"));
    const std::string log = m_install.LogText();
    EXPECT_THAT(log, HasSubstr("Getting file /a/Maintenance/1.0/Quorvex.exe.gz to Quorvex.exe.gz\n"));
    EXPECT_THAT(log, HasSubstr("Getting file /b/Maintenance/1.0/Quorvex.exe.gz to Quorvex.exe.gz\n"));
    EXPECT_EQ(c.damagedOnA ? 1 : 0, m_install.CountInLog("Error decompressing file 'Quorvex.exe.gz', getting it again..."));
    EXPECT_TRUE(Boxes().empty());
    // Removing a's copy makes sure the file is absent from server a when the next case starts.
    std::filesystem::remove(m_site / "a/Maintenance/1.0/Quorvex.exe.gz");
  }
}

TEST_F(MaintenanceTest, WhenEveryServerFailsTheUserIsAsked) {
  // The question names server b's path, the last server tried before asking.
  const std::string question =
      "InetConnection_c::Maintain():\nError getting file '/b/Maintenance/1.0/Quorvex.exe.gz'\nbecause the requested "
      "file does not exist!\n\nClick Retry to try again, or Cancel to abort.";
  // Retry: the file is deleted and asked for again from the first server.
  WriteBytes(m_install / "Quorvex.exe", "old");
  Offer("a", "Quorvex.exe", "fresh");
  // The trailing 1 limits this rule to the first matching request, so after Retry server a serves
  // the file, while b's rule has no limit.
  m_server.AddFault(httpd::FaultRule_t::For(httpd::Fault::kNotFound, "GET", "/a/Maintenance/*", 1));
  m_server.AddFault(httpd::FaultRule_t::For(httpd::Fault::kNotFound, "GET", "/b/Maintenance/*"));
  Request("Quorvex.exe");
  Answers({"Retry"});
  EXPECT_TRUE(Maintain());
  ASSERT_EQ(1u, Boxes().size());
  EXPECT_EQ(question, Boxes()[0].text);
  EXPECT_EQ("Retry/Cancel", Boxes()[0].buttons);
  EXPECT_EQ("warning", Boxes()[0].icon);
  EXPECT_EQ("fresh", ReadBytes(m_install / "Quorvex.exe"));

  // Cancel: the run fails, and the file it could not replace is gone.
  ui::CTranscript::Instance().Clear();
  m_server.ClearFaults();
  m_server.AddFault(httpd::FaultRule_t::For(httpd::Fault::kNotFound, "GET", "/a/Maintenance/*"));
  m_server.AddFault(httpd::FaultRule_t::For(httpd::Fault::kNotFound, "GET", "/b/Maintenance/*"));
  Request("Quorvex.exe");
  Answers({"Cancel"});
  m_install.ClearLog();
  TestConnection_c conn;
  bool result = true;
  InWindow([&](CQuorvexPatcherDlg&) { result = conn.Maintain("1.0"); });
  EXPECT_FALSE(result);
  EXPECT_EQ(std::vector<std::string>{question}, BoxTexts());
  // The old Quorvex.exe was deleted before the download and is not restored.
  EXPECT_FALSE(std::filesystem::exists(m_install / "Quorvex.exe"));
  EXPECT_THAT(m_install.LogText(), HasSubstr(question + "\nMaintenance failed.\n"));
}

TEST_F(MaintenanceTest, CancelInTheWindowEndsTheRunWithoutAQuestion) {
  Offer("a", "Quorvex.exe", std::string(400000, 'z'));
  // This overwrites the gzipped offer with 400000 plain bytes. At 8192 bytes every 20 ms, the
  // transfer takes about 49 chunks, roughly one second, which leaves time to cancel.
  m_site.Write("a/Maintenance/1.0/Quorvex.exe.gz", std::string(400000, 'z'));  // stored plain: as large as sent
  Offer("b", "Quorvex.exe", "from b");
  httpd::FaultRule_t trickle = httpd::FaultRule_t::For(httpd::Fault::kTrickle, "GET", "/a/Maintenance/*");
  trickle.chunk = 8192;
  trickle.delayMs = 20;
  m_server.AddFault(trickle);
  Request("Quorvex.exe");
  Answers({"Yes"});  // "Are you sure you want to cancel ?"
  bool result = true;
  std::atomic<bool> done{false};
  InWindow([&](CQuorvexPatcherDlg& a_rDialog) {
    std::thread user([&] {
      while (GetTransferProgress().bytesDone < 50000 && !done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      a_rDialog.PostMessage(WM_CLOSE);
    });
    result = m_conn.Maintain("1.0");
    done = true;
    user.join();
  });
  EXPECT_FALSE(result);
  EXPECT_EQ(std::vector<std::string>{"Are you sure you want to cancel ?"}, BoxTexts());
  EXPECT_THAT(m_install.LogText(),
              HasSubstr("Error getting file '/a/Maintenance/1.0/Quorvex.exe.gz'\nbecause the user aborted the "
                        "download process.\nMaintenance failed.\n"));
  // The cancel is not lost on the next server.
  EXPECT_THAT(RequestTargets("GET"), Not(::testing::Contains("GET /b/Maintenance/1.0/Quorvex.exe.gz")));
}

TEST_F(MaintenanceTest, RunsThatEndBeforeAnyDownload) {
  struct Case_t {
    const char* name;
    const char* request;  // null: no request file
    bool breakServers;
    bool result;
    std::vector<std::string> boxes;
  } cases[] = {
      {"empty request", "", false, true, {}},
      {"no request file", nullptr, false, false,
       {"Fatal Error! The patcher was told to do maintenance, but \"Maintenance.dat\" is missing.\nThis means that "
        "Quorvex.exe was not able to write the file.\nPlease check that you have enough free disk-space, and start "
        "Quorvex.exe again."}},
      {"no server list", "Quorvex.exe", true, false,
       {"Could not download patchserver information. Please try again later."}},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    ui::CTranscript::Instance().Clear();
    m_server.ClearRequests();
    // Each case starts without a request file, so the "no request file" case really has none.
    std::filesystem::remove(RequestFile());
    if (c.request) Request(c.request);
    if (c.breakServers) std::filesystem::remove(m_site / "patchservers.txt");
    TestConnection_c conn;
    conn.SetTargetVersion("");
    // result starts at the opposite of the expected value, so a Maintain that never set it fails
    // the check.
    bool result = !c.result;
    InWindow([&](CQuorvexPatcherDlg&) { result = conn.Maintain("1.0"); });
    EXPECT_EQ(c.result, result);
    EXPECT_EQ(c.boxes, BoxTexts());
    // In every case the run ends before any Maintenance file is requested.
    EXPECT_THAT(RequestTargets("GET"), Not(::testing::Contains(HasSubstr("Maintenance"))));
    // The request file is gone after each run. In the broken-server case it is not checked.
    EXPECT_FALSE(std::filesystem::exists(RequestFile()) && !c.breakServers);
  }
}

}  // namespace
}  // namespace qx::test
