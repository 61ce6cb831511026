// ServerFailover_c: how one file is fetched from the patch servers, shared by
// the patch download and maintenance.
//
// The servers are tried in list order, starting at the current position. On
// each server the caller's attempt runs up to `attemptsPerServer` times; an
// attempt reports whether the file arrived, the transfer failed (with its
// socket error), a later step of the caller failed (decompression, renaming:
// the socket error of an earlier transfer stays the cause), or the user
// aborted the transfer. An abort ends the fetch at once: no further attempt or
// server may start a transfer, since a new transfer clears the cancel. When
// every server from the position on has failed, the user is asked
//
//     <heading with the path of the last server tried><cause>
//
//     Click Retry to try again, or Cancel to abort.
//
// (Retry/Cancel), where the cause comes from the caller's table by the socket
// error of the last failed transfer of this round (0 when none failed). Retry
// starts a new round at the first server; Cancel, or an abort (which asks
// nothing and takes the abort cause), logs the failure text and ends the
// fetch with false. A cancel raised on the transfer after the last attempt
// of a round (qx::net::TransferAborted) counts as an abort too.
//
// The position stays where the last fetch succeeded, so one object used for
// several files keeps a working server (the download does this); an object
// per file starts every file at the first server (maintenance does this).
//
// The servers are referenced, not copied, and must outlive the object. The
// caller's attempt sets whatever state it keeps of the server in use. Runs on
// the user-interface thread (it shows a message box).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "patcher/net/patch_server_access.h"
#include "platform/ui/message_box.h"

class ServerFailover_c {
 public:
  // What one attempt came to.
  struct Attempt_t {
    enum Outcome_e { kFetched, kTransferFailed, kStepFailed, kAborted };
    Outcome_e outcome = kFetched;
    int socketError = 0;  // of a failed transfer (kTransferFailed)
  };

  // How a caller wants failures told. Texts are the caller's own, typos included.
  struct Policy_t {
    int attemptsPerServer = 1;
    // Logged before a further attempt on the same server; none when empty.
    std::string retryLog;
    // Logged, followed by the next server's host, when moving on; none when empty.
    std::string nextServerLog;
    // printf format with one %s, the path of the file on the last server tried.
    std::string heading;
    // Appended to the heading after a user abort.
    std::string abortCause;
    // Appended to the heading otherwise, by the socket error (0: none).
    std::function<std::string(int)> cause;
    // Style of the Retry/Cancel question.
    UINT questionStyle = MB_RETRYCANCEL;
    // Whether the logged failure text ends with the question as it was asked.
    bool logQuestion = false;
  };

  using AttemptFn_t = std::function<Attempt_t(const ServerInfo_t&)>;
  using PathFn_t = std::function<std::string(const ServerInfo_t&)>;

  ServerFailover_c(const std::vector<ServerInfo_t>& a_servers, Policy_t a_policy);

  // The outcome of a transfer job on the download worker that failed:
  // aborted when the user cancelled it, else failed with its socket error.
  static Attempt_t FailedTransfer();

  // Fetches one file: runs `a_attempt` on the servers as described above.
  // `a_path` gives the file's path on a server, for the failure text. True
  // when an attempt fetched the file; false when the user cancelled or
  // aborted (the failure text is then logged).
  bool Fetch(const AttemptFn_t& a_attempt, const PathFn_t& a_path);

  std::size_t GetPosition() const { return m_nPosition; }

 private:
  const std::vector<ServerInfo_t>& m_servers;
  Policy_t m_policy;
  std::size_t m_nPosition = 0;
};
