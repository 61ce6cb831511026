/*
 * Tests ServerFailover_c against three scripted servers: the order of servers and attempts, the
 * kept position, the Retry/Cancel question and its log line, aborts, an empty list and the
 * download policy's cause texts. Each attempt takes the next outcome from m_script and records its
 * server's host in m_tried. Message box answers are queued in CAnswerList, and the boxes shown are
 * read back from the CTranscript.
 */
#include "patcher/net/server_failover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patcher/net/patch_download.h"
#include "patcher/net/transfer_progress.h"
#include "platform/ui/answers.h"
#include "platform/ui/transcript.h"
#include "tests/support/process_state.h"
#include "tests/support/test_installation.h"

namespace {

using Attempt_t = ServerFailover_c::Attempt_t;
using qx::test::TestInstallation;
using qx::ui::CAnswerList;
using qx::ui::CTranscript;
using qx::ui::TranscriptKind;

// Only the message box entries of the transcript, in the order shown.
std::vector<qx::ui::TranscriptEntry_t> Boxes() { return CTranscript::Instance().Entries(TranscriptKind::kMessageBox); }

// Servers "a", "b", "c"; each attempt answers from a script of outcomes and
// records which server it ran on.
class ServerFailoverTest : public qx::test::ProcessStateTest {
 protected:
  // Short, recognisable texts let log lines and box texts be compared exactly; the cause reads "
  // cause <error>".
  ServerFailover_c::Policy_t Policy(int a_nAttempts) const {
    ServerFailover_c::Policy_t policy;
    policy.attemptsPerServer = a_nAttempts;
    policy.retryLog = "again";
    policy.nextServerLog = "next ";
    policy.heading = "Error getting '%s'";
    policy.abortCause = " (aborted)";
    policy.cause = [](int a_nError) { return " cause " + std::to_string(a_nError); };
    return policy;
  }
  // The path function gives "/<host>/f", which is what appears in the heading of a failure text.
  bool Fetch(ServerFailover_c& a_failover) {
    return a_failover.Fetch(
        [this](const ServerInfo_t& a_server) {
          m_tried.push_back(a_server.host);
          // Once the script runs out, every attempt is a failed transfer with error 10061.
          if (m_script.empty()) return Attempt_t{Attempt_t::kTransferFailed, 10061};
          const Attempt_t next = m_script.front();
          m_script.erase(m_script.begin());
          return next;
        },
        [](const ServerInfo_t& a_server) { return "/" + a_server.host + "/f"; });
  }

  TestInstallation m_install;
  // Fields are name, host, path and port; only the hosts "a", "b" and "c" show up in the results.
  std::vector<ServerInfo_t> m_servers{{"1", "a", "", 80}, {"2", "b", "", 80}, {"3", "c", "", 80}};
  std::vector<Attempt_t> m_script;
  std::vector<std::string> m_tried;
};

const Attempt_t kFetched{Attempt_t::kFetched};
const Attempt_t kStepFailed{Attempt_t::kStepFailed};
const Attempt_t kAborted{Attempt_t::kAborted};
Attempt_t TransferFailed(int a_nError) { return Attempt_t{Attempt_t::kTransferFailed, a_nError}; }

TEST_F(ServerFailoverTest, TriesServersInOrderWithTheirAttemptsAndKeepsTheOneThatWorked) {
  ServerFailover_c failover(m_servers, Policy(2));
  // With two attempts per server, "a" fails twice, so the failover moves to "b". There the second
  // attempt fetches, and the second Fetch starts at "b" and succeeds at once, which gives a, a, b,
  // b, b.
  m_script = {TransferFailed(10060), TransferFailed(10060), TransferFailed(10054), kFetched, kFetched};
  EXPECT_TRUE(Fetch(failover));
  EXPECT_TRUE(Fetch(failover));
  EXPECT_EQ(m_tried, (std::vector<std::string>{"a", "a", "b", "b", "b"}));
  EXPECT_EQ(failover.GetPosition(), 1u);
  EXPECT_TRUE(Boxes().empty());
  // "again" is logged before each second attempt on a server, and "next b" when moving from "a" to
  // "b".
  EXPECT_EQ(TestInstallation::LogText(), "again\nnext b\nagain\n");
}

TEST_F(ServerFailoverTest, AskingAfterTheLastServerRetryStartsAtTheFirst) {
  ServerFailover_c failover(m_servers, Policy(1));
  // Round one fails on "a" (10060), "b" and "c" (steps), so the question names '/c/f'. After
  // Retry, "a" fails with 10050 and "b" fetches.
  m_script = {TransferFailed(10060), kStepFailed, kStepFailed, TransferFailed(10050), kFetched};
  CAnswerList::Instance().Set({"Retry"});
  EXPECT_TRUE(Fetch(failover));
  EXPECT_EQ(m_tried, (std::vector<std::string>{"a", "b", "c", "a", "b"}));
  const auto boxes = Boxes();
  ASSERT_EQ(boxes.size(), 1u);
  // A later step's failure keeps the socket error of the transfer before it.
  EXPECT_EQ(boxes[0].text, "Error getting '/c/f' cause 10060\n\nClick Retry to try again, or Cancel to abort.");
  EXPECT_EQ(boxes[0].buttons, "Retry/Cancel");
}

// The script is empty, so all three servers fail with 10061 before the question is asked and
// cancelled.
TEST_F(ServerFailoverTest, CancelLogsTheFailureWithOrWithoutTheQuestion) {
  for (const bool logQuestion : {false, true}) {
    SCOPED_TRACE(logQuestion);
    TestInstallation::ClearLog();
    ServerFailover_c::Policy_t policy = Policy(1);
    // No move-on lines are logged, so the log holds only the failure text.
    policy.nextServerLog.clear();
    policy.logQuestion = logQuestion;
    ServerFailover_c failover(m_servers, policy);
    CAnswerList::Instance().Set({"Cancel"});
    EXPECT_FALSE(Fetch(failover));
    const std::string text = "Error getting '/c/f' cause 10061";
    EXPECT_EQ(TestInstallation::LogText(),
              logQuestion ? text + "\n\nClick Retry to try again, or Cancel to abort.\n" : text + "\n");
  }
}

TEST_F(ServerFailoverTest, AnAbortEndsAtOnceWithoutAQuestion) {
  struct Case_t {
    const char* name;
    std::vector<Attempt_t> script;
    bool cancelRaisedAfterwards;
    std::vector<std::string> tried;
  } cases[] = {
      {"abort on the first server", {kAborted}, false, {"a"}},
      {"abort on the retry of a server", {TransferFailed(10054), kAborted}, false, {"a", "a"}},
      {"cancel raised after the last transfer", {kStepFailed, kStepFailed, kStepFailed, kStepFailed, kStepFailed,
                                                 kStepFailed}, true, {"a", "a", "b", "b", "c", "c"}},
  };
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.name);
    TestInstallation::ClearLog();
    CTranscript::Instance().Clear();
    m_tried.clear();
    m_script = c.script;
    ServerFailover_c::Policy_t policy = Policy(2);
    // Both log texts are cleared so the log holds only the abort line.
    policy.retryLog.clear();
    policy.nextServerLog.clear();
    ServerFailover_c failover(m_servers, policy);
    // Resets the abort flag, which the previous case may have left raised.
    GetTransferProgress().abortRequested = false;
    const auto attempt = [&](const ServerInfo_t& a_server) {
      m_tried.push_back(a_server.host);
      const Attempt_t next = m_script.front();
      m_script.erase(m_script.begin());
      // Raises the cancel only after the last scripted attempt, as a user cancelling after the
      // transfer ended would.
      if (m_script.empty() && c.cancelRaisedAfterwards) GetTransferProgress().abortRequested = true;
      return next;
    };
    EXPECT_FALSE(failover.Fetch(attempt, [](const ServerInfo_t& a_server) { return "/" + a_server.host + "/f"; }));
    EXPECT_EQ(m_tried, c.tried);
    EXPECT_TRUE(Boxes().empty());
    // The abort line is the heading with the path on the last server tried, plus " (aborted)". No
    // question is asked.
    EXPECT_EQ(TestInstallation::LogText(), "Error getting '/" + c.tried.back() + "/f' (aborted)\n");
  }
}

TEST_F(ServerFailoverTest, WithoutServersTheQuestionNamesNoPath) {
  const std::vector<ServerInfo_t> none;
  // An empty list means no attempt runs, so the heading gets an empty path and the cause gets
  // error 0.
  ServerFailover_c failover(none, Policy(1));
  CAnswerList::Instance().Set({"Cancel"});
  EXPECT_FALSE(Fetch(failover));
  EXPECT_TRUE(m_tried.empty());
  ASSERT_EQ(Boxes().size(), 1u);
  EXPECT_THAT(Boxes()[0].text, ::testing::StartsWith("Error getting '' cause 0\n"));
}

// What a player reads when no server delivered a patch file, by the socket
// error of the last transfer, spelling included.
TEST_F(ServerFailoverTest, TheDownloadNamesTheCauseOfTheLastTransfer) {
  // Each socket error maps to the cause the download policy appends; errors outside its table give
  // "Unknown error <n>" with a hint. The texts are kept letter for letter.
  struct Case_t {
    int error;
    const char* cause;
  } cases[] = {
      {10050, " because the network is down."},
      {10051, " because the network is ureachable (no route to host)."},
      {10060, " because of a timeout."},
      {10064, " because the sever is down."},
      {10065, " because the server is unreachable."},
      {0, " Unknown error 0 (File does not exist on server?)"},
      {10061, " Unknown error 10061 (File does not exist on server?)"},
  };
  // With a single server, the question comes right after that server's attempts.
  const std::vector<ServerInfo_t> one{{"1", "a", "", 80}};
  for (const Case_t& c : cases) {
    SCOPED_TRACE(c.error);
    TestInstallation::ClearLog();
    CTranscript::Instance().Clear();
    // Two failures with the same error fill the two attempts DownloadFailover gives each server.
    m_script = {TransferFailed(c.error), TransferFailed(c.error)};
    ServerFailover_c failover(one, DownloadFailover());
    CAnswerList::Instance().Set({"Cancel"});
    EXPECT_FALSE(Fetch(failover));
    const std::string text = std::string("InetConnection_c::GetPatches():\nError getting file '/a/f'") + c.cause;
    ASSERT_EQ(Boxes().size(), 1u);
    EXPECT_EQ(Boxes()[0].text, text + "\n\nClick Retry to try again, or Cancel to abort.");
    // The log holds the retry line written before the second attempt, then the failure text
    // without the question.
    EXPECT_EQ(TestInstallation::LogText(), "InetConnection_c::GetFile() failed -> Retrying...\n" + text + "\n");
  }
}

}  // namespace
