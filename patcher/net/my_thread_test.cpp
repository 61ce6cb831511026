/*
 * Tests the singleton download worker MyThread_c against a local HTTP server that can inject
 * faults. Each fixture test starts the server on a free loopback port and starts the worker,
 * waiting until it runs. It then posts one job at a time (size, contents, file or signature check)
 * and blocks in WaitForCompletion before reading results. The server records each raw request with
 * its connection, and the installation log is checked for exact lines. TearDown stops the worker,
 * so every test begins with a fresh instance.
 */
#include "patcher/net/my_thread.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "patcher/net/transfer_progress.h"
#include "tests/support/process_state.h"
#include "tests/support/test_files.h"
#include "tests/support/test_installation.h"
#include "tools/httpd/http_server.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using qx::httpd::Fault;
using qx::httpd::FaultRule_t;
using qx::test::ReadFile;
using qx::test::TestInstallation;
using qx::test::WriteFile;
using Clock = std::chrono::steady_clock;

// A started worker against the fault server, stopped after each test.
class MyThreadTest : public qx::test::ProcessStateTest {
 protected:
  // The server starts first so Port() is valid for every job. WaitUntilStarted comes before
  // GetInstance, so the pointer and its socket are checked only after the worker reports it is
  // running.
  void SetUp() override {
    ProcessStateTest::SetUp();
    std::string error;
    // Port 0 lets the server pick a free port, which GetPort reads back afterwards.
    ASSERT_TRUE(m_server.Start(0, "127.0.0.1", &error)) << error;
    ASSERT_TRUE(MyThread_c::StartWorker());
    MyThread_c::WaitUntilStarted();
    m_worker = MyThread_c::GetInstance();
    ASSERT_NE(m_worker, nullptr);
    ASSERT_NE(m_worker->GetSocket(), nullptr);
    // A 5-second limit for each job; the first test expects the log line "Setting timeout to 5
    // seconds".
    m_worker->SetTimeout(5);
  }
  void TearDown() override {
    // The instance must be gone after StopWorker, so the next test's StartWorker creates a new
    // worker.
    MyThread_c::StopWorker();
    EXPECT_FALSE(MyThread_c::HasInstance());
    ProcessStateTest::TearDown();
  }

  int Port() const { return m_server.GetPort(); }
  // Maps a server-relative name to a file in the folder the server serves, so "patch/map" becomes
  // <site>/patch/map.
  std::string Site(const std::string& a_sName) const { return m_site.str() + "/" + a_sName; }

  TestInstallation m_install;
  qx::test::TempDir m_site;
  // Members are built in declaration order, so the site folder exists before the server is given
  // its path.
  qx::httpd::HttpServer_c m_server{m_site.str()};
  MyThread_c* m_worker = nullptr;
};

// Scheme prefixes in any letter case are dropped from the host, and paths with or without a
// leading '/' reach the server as "/patch/...".
TEST_F(MyThreadTest, RunsEachKindOfJobWithNormalisedHostAndPath) {
  WriteFile(Site("patch/map"), "1.0 1.1\n");
  WriteFile(Site("patch/V1.RTP"), std::string(5000, 'r'));

  m_worker->GetFileSize("HTTP://127.0.0.1", Port(), "/patch/V1.RTP");
  ASSERT_TRUE(m_worker->WaitForCompletion());
  EXPECT_EQ(m_worker->GetRemoteSize(), 5000);

  m_worker->GetFileContents("http://127.0.0.1", Port(), "/patch/map");
  ASSERT_TRUE(m_worker->WaitForCompletion());
  EXPECT_EQ(m_worker->GetContents(), "1.0 1.1\n");

  // The local target "Patches\\V1.RTP" lands in the installation's Patches folder, which is
  // created here beforehand.
  std::filesystem::create_directories(m_install / "Patches");
  m_worker->GetFile("127.0.0.1", Port(), "patch/V1.RTP", "Patches\\V1.RTP");
  ASSERT_TRUE(m_worker->WaitForCompletion());
  EXPECT_EQ(ReadFile(m_install / "Patches/V1.RTP"), std::string(5000, 'r'));
  EXPECT_EQ(m_worker->GetLastTransferError(), 0);

  const auto requests = m_server.GetRequests();
  // Four requests: a HEAD for the size, a GET for the map, and two for GetFile, which shares one
  // connection between them.
  ASSERT_EQ(requests.size(), 4u);
  // Only the first 40 characters are compared, which covers the request line and the start of the
  // Host header.
  EXPECT_EQ(requests[0].raw.substr(0, 40), "HEAD /patch/V1.RTP HTTP/1.1\r\nHost: 127.0");
  EXPECT_THAT(requests[1].raw, HasSubstr("GET /patch/map HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  EXPECT_EQ(requests[2].connection, requests[3].connection);
  EXPECT_NE(requests[1].connection, requests[2].connection) << "every job opens its own connection";

  const std::string log = TestInstallation::LogText();
  EXPECT_THAT(log, HasSubstr("Setting timeout to 5 seconds\n"));
  EXPECT_THAT(log, HasSubstr("MyThread_c::GetFileSize(/patch/V1.RTP)\n"));
  EXPECT_THAT(log, HasSubstr("MyThread_c::GetFileContents(/patch/map)\n"));
  EXPECT_THAT(log, HasSubstr("MyThread_c::GetFile(patch/V1.RTP)\n"));
  // "Mythread_c" with a lower-case t is the spelling the log uses for this line.
  EXPECT_THAT(log, HasSubstr("Mythread_c::GetFile() returned 1\n"));
}

TEST_F(MyThreadTest, FailedJobsReportTheirSocketError) {
  WriteFile(Site("f.rtp"), "data");
  // HEAD is answered with "not found", so the size job sees size 0 and fails with no socket error
  // recorded.
  m_server.AddFault(FaultRule_t::For(Fault::kNotFound, "HEAD"));

  // A size of 0 is a failure, without a socket error.
  m_worker->GetFileSize("127.0.0.1", Port(), "f.rtp");
  EXPECT_FALSE(m_worker->WaitForCompletion());
  EXPECT_EQ(m_worker->GetLastTransferError(), 0);

  // Nobody listens on a port of a stopped server.
  const int closedPort = Port();
  m_server.Stop();
  // first is a job-specific log line; it is empty for GETLENGTH, and HasSubstr("") always matches.
  // second is a format whose %i is filled with the port.
  struct Case {
    int kind;
    const char* first;
    const char* second;
  } cases[] = {
      {MyThread_c::GETFILE, "Mythread_c::GetFile():Connect() failed\n", "MyThread_c::ThreadMain(GETFILE): Couldn't connect to 127.0.0.1:%i, GetLastError(10061)!\n"},
      {MyThread_c::GETCONTENTS, "ThreadMain::GetContents(): connect failed\n", "MyThread_c::ThreadMain(GETCONTENTS): Couldn't connect to 127.0.0.1:%i, GetLastError(10061)!\n"},
      {MyThread_c::GETLENGTH, "", "MyThread_c::ThreadMain(GETLENGTH): Couldn't connect to 127.0.0.1:%i, GetLastError(10061)!\n"},
  };
  for (const Case& c : cases) {
    // The log is cleared for each case, so the "no transfer ran" check sees only this job's lines.
    TestInstallation::ClearLog();
    if (c.kind == MyThread_c::GETFILE) m_worker->GetFile("127.0.0.1", closedPort, "f.rtp", "f.rtp");
    if (c.kind == MyThread_c::GETCONTENTS) m_worker->GetFileContents("127.0.0.1", closedPort, "f.rtp");
    if (c.kind == MyThread_c::GETLENGTH) m_worker->GetFileSize("127.0.0.1", closedPort, "f.rtp");
    EXPECT_FALSE(m_worker->WaitForCompletion());
    EXPECT_EQ(m_worker->GetLastTransferError(), 10061);
    const std::string log = TestInstallation::LogText();
    EXPECT_THAT(log, HasSubstr(c.first));
    char second[200];
    std::snprintf(second, sizeof second, c.second, closedPort);
    EXPECT_THAT(log, HasSubstr(second));
    EXPECT_THAT(log, Not(HasSubstr("GetFile() returned"))) << "no transfer ran";
  }
  // A GetFile that never connected leaves no local file behind.
  EXPECT_FALSE(std::filesystem::exists(m_install / "f.rtp"));
}

TEST_F(MyThreadTest, TimeOutAbandonsAStalledJobAndTheNextJobRuns) {
  WriteFile(Site("map"), "1.0 1.1\n");
  // The rule's last argument limits the stall to the first GET, as the second job in this test
  // succeeds.
  m_server.AddFault(FaultRule_t::For(Fault::kStall, "GET", "", 1));
  m_worker->SetTimeout(2);

  const auto start = Clock::now();
  m_worker->GetFileContents("127.0.0.1", Port(), "map");
  EXPECT_FALSE(m_worker->WaitForCompletion());
  const auto waited = Clock::now() - start;
  // Only whole seconds are counted, so a 2-second limit may end the wait after little more than
  // one second; hence the bounds of 900 ms and 3500 ms.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(3500));  // whole seconds are counted
  // A timed-out job records 10060, the same code patch_download.cpp reports as "because of a
  // timeout."
  EXPECT_EQ(m_worker->GetLastTransferError(), 10060);
  EXPECT_FALSE(GetTransferProgress().abortRequested) << "a time-out is no user abort";
  EXPECT_THAT(TestInstallation::LogText(),
              HasSubstr("MyThread_c::WaitForCompletion(1) : Aborted myself because of timeout (2)\n"));

  m_worker->GetFileContents("127.0.0.1", Port(), "map");
  ASSERT_TRUE(m_worker->WaitForCompletion());
  EXPECT_EQ(m_worker->GetContents(), "1.0 1.1\n");
}

// 30 chunks of 1000 bytes, one every 80 ms, take about 2.4 s, longer than the 1-second limit set
// first. The later SetTimeout(-1) replaces that limit, so the wait must succeed.
TEST_F(MyThreadTest, WithoutATimeOutASlowDownloadIsWaitedFor) {
  WriteFile(Site("slow.rtp"), std::string(30000, 's'));
  FaultRule_t trickle = FaultRule_t::For(Fault::kTrickle, "GET");
  trickle.chunk = 1000;
  trickle.delayMs = 80;  // about 2.4 s in all
  m_server.AddFault(trickle);
  m_worker->SetTimeout(1);
  m_worker->SetTimeout(-1);

  m_worker->GetFile("127.0.0.1", Port(), "slow.rtp", "slow.rtp");
  EXPECT_TRUE(m_worker->WaitForCompletion());
  EXPECT_EQ(ReadFile(m_install / "slow.rtp"), std::string(30000, 's'));
}

TEST_F(MyThreadTest, CancelFailsTheWaitAndKeepsTheReceivedBytes) {
  WriteFile(Site("big.rtp"), std::string(400000, 'b'));
  // Limited to the first GET: 400000 bytes in 8192-byte chunks every 10 ms take about half a
  // second, which leaves time for the canceller to abort.
  FaultRule_t trickle = FaultRule_t::For(Fault::kTrickle, "GET", "", 1);
  trickle.chunk = 8192;
  trickle.delayMs = 10;
  m_server.AddFault(trickle);

  // Polls the shared transfer progress until at least 100000 bytes have arrived, then sets abort
  // on the worker's socket.
  std::thread canceller([this] {
    while (GetTransferProgress().bytesDone < 100000) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    m_worker->GetSocket()->SetAbort(true);
  });
  m_worker->GetFile("127.0.0.1", Port(), "big.rtp", "big.rtp");
  EXPECT_FALSE(m_worker->WaitForCompletion());
  canceller.join();
  const auto kept = std::filesystem::file_size(m_install / "big.rtp");
  // The partial file stays on disk: at least the 100000 bytes seen before the abort, but less than
  // the whole file.
  EXPECT_GE(kept, 100000u);
  EXPECT_LT(kept, 400000u);

  // A cancel that comes after the worker finished still fails the wait.
  m_worker->GetFile("127.0.0.1", Port(), "big.rtp", "big.rtp");
  while (TestInstallation::CountInLog("Mythread_c::GetFile() returned 1") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  m_worker->GetSocket()->SetAbort(true);
  EXPECT_FALSE(m_worker->WaitForCompletion());
  EXPECT_EQ(std::filesystem::file_size(m_install / "big.rtp"), 400000u);
}

// The signature job runs the caller's check on the worker with the three
// paths in order, reports its answer, ends as a failure when the check throws
// or is missing (the worker lives on), and is never timed out.
TEST_F(MyThreadTest, RunsTheCallersSignatureCheck) {
  // Set to 3 before the checks; afterwards it reads -1, yet no "Setting timeout to -1" line is
  // logged.
  m_worker->SetTimeout(3);
  struct Case {
    const char* name;
    SignatureCheck_t check;
    bool valid;
  } cases[] = {
      {"check that accepts the paths in order",
       [](const char* a_pzKey, const char* a_pzSigned, const char* a_pzSignature) {
         // Returns true only when the three paths arrive in the order key, signed file, signature.
         return std::string(a_pzKey) == "key.pub" && std::string(a_pzSigned) == "V1.CHK" &&
                std::string(a_pzSignature) == "V1.SIG";
       },
       true},
      {"check that rejects", [](const char*, const char*, const char*) { return false; }, false},
      {"check that throws",
       [](const char*, const char*, const char*) -> bool { throw std::runtime_error("damaged key"); }, false},
      {"no check", nullptr, false},
  };
  for (const Case& c : cases) {
    // The same worker runs each case; the throwing check ends as a false result instead of
    // stopping the worker.
    m_worker->VerifySignature("key.pub", "V1.CHK", "V1.SIG", c.check);
    EXPECT_EQ(m_worker->WaitForCompletion(), c.valid) << c.name;
  }
  EXPECT_EQ(m_worker->GetTimeout(), -1) << "a signature check never times out";
  EXPECT_EQ(TestInstallation::CountInLog("Setting timeout to -1"), 0);

  // An ordinary job after the four checks proves the worker still serves requests.
  WriteFile(Site("after.txt"), "still working");
  m_worker->GetFileContents("127.0.0.1", Port(), "/after.txt");
  ASSERT_TRUE(m_worker->WaitForCompletion());
  EXPECT_EQ(m_worker->GetContents(), "still working");
}

// Runs without the fixture, so no worker or server exists at the start.
TEST(MyThreadLifecycle, WithoutAWorkerTheAccessorsSaySo) {
  TestInstallation install;
  EXPECT_FALSE(MyThread_c::HasInstance());
  MyThread_c::WaitUntilStarted();  // returns at once
  MyThread_c::StopWorker();        // harmless
  // StartWorker and StopWorker may follow each other again and again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(MyThread_c::StartWorker());
    MyThread_c::WaitUntilStarted();
    EXPECT_TRUE(MyThread_c::HasInstance());
    MyThread_c::StopWorker();
  }
  EXPECT_FALSE(MyThread_c::HasInstance());
}

}  // namespace
