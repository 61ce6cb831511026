/*
 * Fetches one file over a referenced server list in rounds. A round runs attempts from the stored
 * position to the end of the list, then asks Retry/Cancel; Retry restarts at the first server, and
 * Cancel or an abort ends with false. The position persists between Fetch calls and only moves
 * forward within a round, so a later fetch begins at the server that last worked.
 */
#include "patcher/net/server_failover.h"

#include <utility>

#include "patcher/base/patcher_log.h"
#include "patcher/net/worker_jobs.h"
#include "platform/format.h"
#include "platform/ui/message_box.h"

namespace {

constexpr const char* kRetryQuestion = "\n\nClick Retry to try again, or Cancel to abort.";

}  // namespace

ServerFailover_c::ServerFailover_c(const std::vector<ServerInfo_t>& a_servers, Policy_t a_policy)
    : m_servers(a_servers), m_policy(std::move(a_policy)) {}

// The abort check comes first, so a cancelled job reports no socket error.
ServerFailover_c::Attempt_t ServerFailover_c::FailedTransfer() {
  if (qx::net::TransferAborted()) return Attempt_t{Attempt_t::kAborted, 0};
  return Attempt_t{Attempt_t::kTransferFailed, qx::net::WorkerLastSocketError()};
}

bool ServerFailover_c::Fetch(const AttemptFn_t& a_attempt, const PathFn_t& a_path) {
  for (;;) {
    // Stays null when there is no server at or after the position; the heading then gets an empty
    // path.
    const ServerInfo_t* lastTried = nullptr;
    bool aborted = false;
    int socketError = 0;  // of the last failed transfer of this round
    while (!aborted && m_nPosition < m_servers.size()) {
      const ServerInfo_t& server = m_servers[m_nPosition];
      lastTried = &server;
      for (int attempt = 1;; ++attempt) {
        const Attempt_t result = a_attempt(server);
        if (result.outcome == Attempt_t::kFetched) return true;
        if (result.outcome == Attempt_t::kAborted) {
          aborted = true;
          break;
        }
        // Only failed transfers set the cause, so a later step failure keeps the socket error of
        // an earlier transfer in the same round.
        if (result.outcome == Attempt_t::kTransferFailed) socketError = result.socketError;
        if (attempt >= m_policy.attemptsPerServer) break;
        if (!m_policy.retryLog.empty()) WriteLog(m_policy.retryLog);
      }
      // The position stays on the last server rather than passing the end; with three servers a
      // failed round ends at position 2.
      if (aborted || m_nPosition + 1 >= m_servers.size()) break;
      ++m_nPosition;
      if (!m_policy.nextServerLog.empty()) WriteLog(m_policy.nextServerLog + m_servers[m_nPosition].host);
    }

    std::string text = FormatString(m_policy.heading.c_str(), lastTried ? a_path(*lastTried).c_str() : "");
    // A cancel that arrived after the last transfer ended counts as well.
    if (aborted || qx::net::TransferAborted()) {
      WriteLog(text + m_policy.abortCause);
      return false;
    }
    // The cause is chosen by socketError, which is 0 when no transfer failed in this round, e.g. a
    // round made only of step failures.
    text += m_policy.cause(socketError);
    const std::string question = text + kRetryQuestion;
    if (AfxMessageBox(question, m_policy.questionStyle) == IDRETRY) {
      // Retry begins a new round at the first server, with lastTried and socketError reset by the
      // outer loop.
      m_nPosition = 0;
      continue;
    }
    WriteLog(m_policy.logQuestion ? question : text);
    return false;
  }
}
