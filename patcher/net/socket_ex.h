// SocketEx_c: the patcher's own HTTP/1.1 client.
//
// One object lives on the download worker's thread (my_thread.h) for the
// thread's whole life and runs one transfer at a time over one blocking TCP
// connection that the worker has opened before it calls in:
//
//  - GetFile downloads a remote file into a local file, resuming where an
//    earlier attempt stopped (a Range request from the local size), retrying
//    over new connections when the server closes or resets, and writing every
//    received block to disk (open, append, close) before the next receive, so
//    that a stop at any moment leaves every received byte on disk;
//  - GetFileContents fetches a whole response body into a string;
//  - GetRemoteFileSize asks for a size with a HEAD request.
//
// All three gather the response header, however TCP cuts it into pieces,
// until its blank line or 512 bytes are in, and parse it with GetLength. A
// header that does not end within 512 bytes fails the transfer with a log
// line. Body receives after that block ask for up to 256 KiB
// (kBodyBlockSize) rather than 512 bytes: one receive, file append and
// message pass per block is what makes downloads fast, and each block still
// reaches the file before the next receive. The client speaks only this
// subset of HTTP: no chunked coding, no redirects, no proxies, no
// authentication.
//
// What a server cannot make the client do:
//  - wait for ever: a receive that gets no byte for kIdleLimit (60 s) fails
//    with WSAETIMEDOUT, which the transfers treat as a broken connection
//    (GetFile opens a new one and resumes); a slow server that keeps bytes
//    coming is not cut;
//  - reconnect for ever: a size request to a server that closes before it
//    answers is made on at most kMaxSizeReconnects new connections;
//  - write bytes in the wrong place: a 206 must carry exactly the range
//    asked for (Content-Range "bytes <done>-<size - 1>/<size or *>"); for
//    another one GetFile starts the file again from the beginning;
//  - buffer a body of any size: GetFileContents refuses a body announced
//    above kMaxContentsSize (4 MiB).
// Tests shorten the waits through SetTimingForTesting.
//
// While a file comes in, GetFile keeps the shared TransferProgress record
// (transfer_progress.h) current and reports to the application's main window
// (AfxGetMainWnd): the local file name in its status line (1006), the
// progress messages WM_PATCHER_SETPOS / WM_PATCHER_SETRANGE /
// WM_PATCHER_DOWNLOADSTART (posted), and the one-second timer
// TIMER_DOWNLOAD_PROGRESS, started when the download starts and stopped on
// every way out. Without a main window nothing is reported.
//
// Errors: every problem is one line in the patcher log; the transfers return
// a plain success value or a size (0 = failure). The only message box is the
// one for a local file that cannot be opened for writing. GetTransferError
// tells the caller which socket error (Windows Sockets number) ended a failed
// transfer, or 0 when it failed without one (an error status, a short body,
// a file error, ...).
//
// Cancelling: SetAbort(true) may be called from any thread. It cancels the
// blocking call the connection is waiting in (which then fails), raises
// abortRequested, and cuts short a retry delay. A cancel that arrives while
// the worker has no socket (between two connections of one job) is kept and
// applied to the next socket it creates, so it cannot be lost;
// ClearPendingCancel (called when a new job is posted) forgets it.
//
// Thread-safety: one thread runs the transfers; SetAbort, IsAborted and
// ClearPendingCancel may be called from any other thread meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net/socket.h"

class SocketEx_c : public CSocket {
 public:
  // Bytes asked for by the first receive of a response: the header block.
  static constexpr int kHeaderBlockSize = 512;
  // Bytes asked for by each receive of a body after the header block.
  static constexpr int kBodyBlockSize = 256 * 1024;
  // Retry delays in milliseconds.
  static constexpr int kInitialRetryDelay = 500;
  static constexpr int kMaxRetryDelay = 5000;
  static constexpr int kRetryDelayStep = 200;
  // Attempts before GetFile gives up on a failing send or receive.
  static constexpr int kMaxAttempts = 20;
  // New connections one size request makes to a server that closes before
  // it answers: the 11 tries GetFile gives such a server.
  static constexpr int kMaxSizeReconnects = kMaxAttempts / 2;
  // Milliseconds a receive waits for a byte before it fails with
  // WSAETIMEDOUT, which the transfers treat as a broken connection.
  static constexpr int kIdleLimit = 60 * 1000;
  // The largest body GetFileContents accepts (maps, server lists, notes).
  static constexpr int kMaxContentsSize = 4 * 1024 * 1024;

  // The waits of one client, in milliseconds.
  struct Timing_t {
    int idleLimit = kIdleLimit;
    int retryDelay = kInitialRetryDelay;  // the first and shortest wait before a new connection
  };

  enum CountPartFiles_t { kCountPartFiles };

  SocketEx_c();
  ~SocketEx_c() override;

  // Creates the socket (TCP, any local port unless given). A cancel kept
  // from SetAbort(true) applies to the new socket at once.
  BOOL Create(UINT a_nSocketPort = 0, int a_nSocketType = SOCK_STREAM, LPCSTR a_pzSocketAddress = nullptr);

  // Downloads http://host:port/remotePath (no leading '/') into localFile;
  // true when the local file now has the server's size.
  bool GetFile(const char* a_pzHost, int a_nPort, const char* a_pzRemotePath, const char* a_pzLocalFile);

  // Fetches the body of http://host:port/remotePath into a_rsContents (a
  // leading '/' of the path and a "scheme://" in front of the host are
  // dropped); true when the whole announced body arrived. Receiving stops
  // once the announced length is in, without waiting for the server to
  // close; bytes beyond it are not kept.
  bool GetFileContents(const char* a_pzHost, int a_nPort, const char* a_pzRemotePath, std::string& a_rsContents);

  // The size the server announces for remotePath (HEAD request); 0 on failure.
  std::int32_t GetRemoteFileSize(const char* a_pzRemotePath, const char* a_pzHost, int a_nPort);

  // Parses a response header block (zero-terminated text): stores its status
  // in GetLastStatus (0 when the block does not start with an HTTP status
  // line, so an earlier status never stands for it) and returns its "content-length" value, 0 when the
  // status is not 200 or 206 (a_rsError then holds the reason and the whole
  // header, and is also logged) or when the length is missing (a_rsError
  // empty) or not a number below 2 GB. The header part of the text (up to
  // its blank line) is lowered in place for 200 and 206; bytes after it are
  // left alone. a_rnHeaderEnd is the offset just past "\r\n\r\n", or -1.
  std::int32_t GetLength(char* a_pzHeader, std::string& a_rsError, int& a_rnHeaderEnd);

  // The size of one local file; 0 when it does not exist (or is a folder).
  // A file error is logged and counts as 0.
  static std::int32_t GetLocalFileSize(const char* a_pzPath);
  // What a download into a_pzPath already has: the file's size when it
  // exists, else the sum of its part files (a_pzPath + ".*"), else 0.
  static std::int32_t GetLocalFileSize(const char* a_pzPath, CountPartFiles_t);

  // For tests only: shorter waits for this object's next transfers (from
  // its next Create on for the idle limit). The program keeps the defaults.
  void SetTimingForTesting(const Timing_t& a_timing) { m_timing = a_timing; }

  void SetAbort(bool a_bAbort);
  bool IsAborted() const;
  void ClearPendingCancel();

  std::int32_t GetLastStatus() const { return m_nLastStatus; }
  int GetTransferError() const { return m_nTransferError; }

 private:
  struct Download_t;
  // How GetFile opens a new connection after a failed attempt.
  struct RetryRule_t {
    const char* retryLog;   // logged once the new connection is tried
    const char* giveUpLog;  // logged when the attempts are used up; null: no bound
    bool growDelay;         // the wait grows by kRetryDelayStep (up to kMaxRetryDelay)
  };
  static const RetryRule_t kSendRetry, kClosedBeforeHeaderRetry, kReceiveRetry, kBodyRetry, kWrongRangeRetry;
  // How one attempt of GetFile (one request and its response) ended.
  struct AttemptEnd_t {
    enum Kind_e { kComplete, kFailed, kAgain, kRetry };
    Kind_e kind = kFailed;
    int error = 0;                        // socket error of a failure
    const RetryRule_t* rule = nullptr;    // kRetry: how to reconnect
  };
  // One attempt: the request (with a Range from what the file already has),
  // the header block and the body, appended block by block.
  AttemptEnd_t TransferAttempt(Download_t& a_download);
  // A failed header receive: logged; a retry over a new connection when the
  // error allows one and the user did not abort.
  AttemptEnd_t ReceiveFailed(const Download_t& a_download, int a_nError) const;
  // The one retry policy of GetFile: close, wait, reconnect to the same
  // server, log; false once a bounded rule has used up kMaxAttempts.
  bool RetryConnection(Download_t& a_download, const RetryRule_t& a_rule);

  // Receives a response header into a_pBlock (kHeaderBlockSize + 1 bytes):
  // piece by piece until its blank line or kHeaderBlockSize bytes are in,
  // zero-terminated. The byte count (body bytes that came with the header
  // included), 0 when the connection closed before the header was complete,
  // or SOCKET_ERROR.
  int ReceiveHeader(char* a_pBlock);

  bool Reconnect();
  // Sleeps a_nMilliseconds, less when an abort is requested meanwhile.
  void WaitRetryDelay(int a_nMilliseconds) const;
  bool FailTransfer(int a_nSocketError);

  Timing_t m_timing;
  std::int32_t m_nLastStatus = 0;
  int m_nTransferError = 0;
  // The error of the last reconnection that failed, reported instead of the
  // "not connected" error that follows from it.
  int m_nReconnectError = 0;
  std::string m_sHost;
  int m_nPort = 0;
  std::atomic<bool> m_bCancelPending{false};
  std::vector<char> m_bodyBuffer;
};
