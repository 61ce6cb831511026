/*
 * Downloads files over plain HTTP on a blocking socket, with resume, retries and progress reports
 * to the main window. GetFile first asks for the size with a HEAD request through
 * GetRemoteFileSize on the same connection and measures the local file. It then loops over
 * TransferAttempt, which sends one GET (ranged when resuming), checks the answer with GetLength
 * and IsContentRange, and appends the body to the local file. Between attempts, RetryConnection
 * reopens the connection under the RetryRule_t constants. Byte counts and the abort flag live in
 * the shared TransferProgress, which SetAbort writes and every loop reads; GetFileContents reads a
 * small body into memory instead.
 */
#include "patcher/net/socket_ex.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

#include "patcher/base/patcher_log.h"
#include "patcher/net/transfer_progress.h"
#include "patcher/resources/resource.h"
#include "platform/format.h"
#include "platform/fs/file.h"
#include "platform/fs/file_find.h"
#include "platform/fs/file_ops.h"
#include "platform/os/clock.h"
#include "platform/ui/app.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/window.h"

namespace {

// This request asks the server to close after answering. The HEAD request below does not, so
// GetFile can send its GET on the same connection once GetRemoteFileSize is done.
constexpr const char* kContentsRequest =
    "GET /%s HTTP/1.1\r\nHost: %s\r\nPragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n";
constexpr const char* kSizeRequest =
    "HEAD /%s HTTP/1.1\r\nHost: %s\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n\r\n";
// Both GET texts lack the closing blank line: TransferAttempt may add kResumeLine and then always
// appends the final "\r\n". Patch files are asked for without the no-cache lines.
constexpr const char* kPatchFileRequest = "GET /%s HTTP/1.1\r\nHost: %s\r\n";
constexpr const char* kOtherFileRequest = "GET /%s HTTP/1.1\r\nHost: %s\r\nPragma: no-cache\r\nCache-Control: no-cache\r\n";
// Filled with bytesDone and bytesTotal; with 1000 of 5000 bytes on disk the line reads "Range:
// bytes=1000-5000".
constexpr const char* kResumeLine = "Range: bytes=%i-%i\r\n";
constexpr const char* kResumingSuffix = " (Resuming Download)";
constexpr const char* kOpenForWritingFailed =
    "Could not open local file for writing. Please make sure you are logged in as administrator\nor that you "
    "have write permission in the Quorvex Online directory.";

// The errors after which a connection is opened again and the request repeated.
bool IsRetryError(int a_nError, bool a_bNotConnectedToo) {
  // Reset and timed-out connections are always retried. WSAENOTCONN is retried only when the
  // caller asks, which happens for send and header errors and not in the middle of a body.
  return a_nError == static_cast<int>(WSAECONNRESET) || a_nError == static_cast<int>(WSAETIMEDOUT) ||
         (a_bNotConnectedToo && a_nError == static_cast<int>(WSAENOTCONN));
}

// Patch files (remote names ending in "res" or "rtp", any case) may come from
// a cache; every other file is asked for fresh.
bool IsPatchFile(const std::string& a_sRemotePath) {
  // Names shorter than three characters are never patch files; "data/Map.RES" lowers its tail to
  // "res" and matches.
  if (a_sRemotePath.size() < 3) return false;
  std::string tail = a_sRemotePath.substr(a_sRemotePath.size() - 3);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == "res" || tail == "rtp";
}

// Common statuses get fixed texts. Any other status is formatted into a_rsBuffer and the returned
// pointer shows that buffer's text, so the buffer must outlive its use; 403 gives "Server returned
// error 403".
const char* StatusText(int a_nStatus, std::string& a_rsBuffer) {
  switch (a_nStatus) {
    case 400: return "Bad request";
    case 404: return "Not found";
    case 500: return "Internal server error";
    case 505: return "Httpversion not supported";
    default:
      a_rsBuffer = FormatString("Server returned error %i", a_nStatus);
      return a_rsBuffer.c_str();
  }
}

// The status number of a status line read as "%s %d %s": the second
// blank-separated word, read as a decimal number; 0 when there is none.
int ReadStatus(const char* a_pzHeader) {
  // For "HTTP/1.1 206 Partial Content", the first word and the blanks after it are skipped and 206
  // is read. An empty or blank line gives 0, and so does a second word that has no digit after its
  // optional sign.
  const char* p = a_pzHeader;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  if (!*p) return 0;
  while (*p && !std::isspace(static_cast<unsigned char>(*p))) ++p;
  while (*p && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
  long long value = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    // The value stops growing at INT_MAX + 1, so a long run of digits cannot overflow the long
    // long. After the sign is applied, the clamp maps this to INT_MAX, or to INT_MIN when
    // negative.
    value = std::min<long long>(value * 10 + (*p++ - '0'), static_cast<long long>(INT_MAX) + 1);
  }
  if (negative) value = -value;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Whether a lowered 206 header says it carries bytes a_nFirst to the end of
// a file of a_nTotal bytes: "content-range: bytes <first>-<total - 1>/<total>"
// (or "/*" for a total the server does not tell). A 206 without the line
// says nothing about its bytes and is no match.
bool IsContentRange(std::string_view a_sHeader, std::int64_t a_nFirst, std::int64_t a_nTotal) {
  // The key includes the newline before it, so it matches only at the start of a header line and
  // never the status line. The header must already be lowered, which GetLength does in place.
  constexpr std::string_view kKey = "\ncontent-range:";
  const std::size_t at = a_sHeader.find(kKey);
  if (at == std::string_view::npos) return false;
  std::string_view rest = a_sHeader.substr(at + kKey.size());
  // Only the rest of that one line is parsed.
  rest = rest.substr(0, rest.find('\r'));
  auto skipBlanks = [&rest] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  };
  // A number of at most 18 digits at the front of `rest`, or -1.
  auto number = [&rest]() -> std::int64_t {
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) {
      // A 19th digit rejects the number instead of overflowing int64_t.
      if (digits == 18) return -1;
      value = value * 10 + (rest[digits++] - '0');
    }
    if (digits == 0) return -1;
    rest.remove_prefix(digits);
    return value;
  };
  auto take = [&rest](std::string_view a_sText) {
    if (rest.substr(0, a_sText.size()) != a_sText) return false;
    rest.remove_prefix(a_sText.size());
    return true;
  };
  skipBlanks();
  if (!take("bytes")) return false;
  skipBlanks();
  if (number() != a_nFirst || !take("-") || number() != a_nTotal - 1 || !take("/")) return false;
  if (!take("*") && number() != a_nTotal) return false;
  skipBlanks();
  // Anything but blanks after the total makes the line no match.
  return rest.empty();
}

// Gives null when the application has no main window, and then the helpers below do nothing.
HWND MainWindow() {
  CWnd* window = AfxGetMainWnd();
  return window ? window->GetSafeHwnd() : nullptr;
}

void PostToMainWindow(UINT a_nMessage, WPARAM a_wParam = 0, LPARAM a_lParam = 0) {
  // The message is posted, not sent, so the downloading code does not wait for the window to
  // handle it.
  if (HWND window = MainWindow()) ::PostMessageA(window, a_nMessage, a_wParam, a_lParam);
}

// Appends a block to the local file: open (creating it if needed), append,
// close. False when the file cannot be opened or written.
bool AppendToFile(const std::string& a_sPath, const char* a_pData, int a_nCount) {
  CFile file;
  // modeNoTruncate keeps the bytes already on disk, so a resume appends behind them. The file is
  // reopened for each block and nothing stays open between receives.
  if (!file.Open(a_sPath.c_str(), CFile::modeWrite | CFile::modeCreate | CFile::modeNoTruncate)) return false;
  try {
    file.SeekToEnd();
    // A zero or negative count still creates the file and counts as success.
    if (a_nCount > 0) file.Write(a_pData, static_cast<UINT>(a_nCount));
    file.Close();
    return true;
  } catch (const CFileException&) {
    file.Abort();
    return false;
  }
}

// Stops the download timer on the main window when a download ends, on
// every way out.
class DownloadTimer {
 public:
  // The timer runs from construction on and drives the window's progress display. It is stopped by
  // Stop, or at the latest by the destructor.
  DownloadTimer() {
    m_hWindow = MainWindow();
    if (m_hWindow) ::SetTimer(m_hWindow, TIMER_DOWNLOAD_PROGRESS, TIMER_DOWNLOAD_PROGRESS_MS, nullptr);
  }
  ~DownloadTimer() { Stop(); }
  DownloadTimer(const DownloadTimer&) = delete;
  DownloadTimer& operator=(const DownloadTimer&) = delete;
  // Stop may be called more than once: the first call clears the handle, so KillTimer runs only
  // once.
  void Stop() {
    if (m_hWindow) ::KillTimer(m_hWindow, TIMER_DOWNLOAD_PROGRESS);
    m_hWindow = nullptr;
  }

 private:
  HWND m_hWindow = nullptr;
};

}  // namespace

SocketEx_c::SocketEx_c() = default;

SocketEx_c::~SocketEx_c() = default;

BOOL SocketEx_c::Create(UINT a_nSocketPort, int a_nSocketType, LPCSTR a_pzSocketAddress) {
  if (!CSocket::Create(a_nSocketPort, a_nSocketType, a_pzSocketAddress)) return FALSE;
  // The idle limit: a receive that gets no byte for so long fails with WSAETIMEDOUT.
  const DWORD idleLimit = static_cast<DWORD>(m_timing.idleLimit);
  SetSockOpt(SO_RCVTIMEO, &idleLimit, sizeof idleLimit);
  // The cancel flag outlives the socket. Until ClearPendingCancel runs, each socket that Reconnect
  // creates is cancelled as soon as it exists, so an abort asked for during a reconnection is not
  // lost.
  if (m_bCancelPending.load()) CancelBlockingCall();
  return TRUE;
}

// Only a true value cancels the blocking call and marks the cancel as pending. False just clears
// the shared flag and leaves any pending cancel set.
void SocketEx_c::SetAbort(bool a_bAbort) {
  if (a_bAbort) {
    m_bCancelPending = true;
    CancelBlockingCall();
  }
  GetTransferProgress().abortRequested = a_bAbort;
}

bool SocketEx_c::IsAborted() const { return GetTransferProgress().abortRequested.load(); }

void SocketEx_c::ClearPendingCancel() { m_bCancelPending = false; }

// Uses the host and port last stored by GetRemoteFileSize or GetFile. On failure the Winsock error
// is kept in m_nReconnectError for FailTransfer; on success that field is cleared to 0.
bool SocketEx_c::Reconnect() {
  Close();
  if (!Create() || !Connect(m_sHost.c_str(), static_cast<UINT>(m_nPort))) {
    m_nReconnectError = WSAGetLastError();
    return false;
  }
  m_nReconnectError = 0;
  return true;
}

void SocketEx_c::WaitRetryDelay(int a_nMilliseconds) const {
  constexpr int kSlice = 50;
  // Sleeps in 50 ms slices so that an abort ends the wait early; a 120 ms wait is slept as 50, 50
  // and 20.
  for (int waited = 0; waited < a_nMilliseconds && !IsAborted(); waited += kSlice) {
    Sleep(static_cast<DWORD>(std::min(kSlice, a_nMilliseconds - waited)));
  }
}

// a_pBlock must hold kHeaderBlockSize + 1 bytes, room for the terminator written after each
// receive. The returned block may already hold body bytes after the blank line; callers find where
// they begin through GetLength.
int SocketEx_c::ReceiveHeader(char* a_pBlock) {
  int received = 0;
  for (;;) {
    const int got = Receive(a_pBlock + received, kHeaderBlockSize - received);
    if (got == SOCKET_ERROR) return SOCKET_ERROR;
    // Closed before the header was complete: as good as no answer.
    if (got == 0) return 0;
    received += got;
    a_pBlock[received] = '\0';
    // A full block is returned even without a blank line, and GetLength then reports that the
    // header has no end.
    if (received == kHeaderBlockSize || GetTransferProgress().abortRequested ||
        std::string_view(a_pBlock, static_cast<std::size_t>(received)).find("\r\n\r\n") != std::string_view::npos)
      return received;
  }
}

// Always returns false so that callers can return it directly. The stored error is what later
// counts as the transfer's error.
bool SocketEx_c::FailTransfer(int a_nSocketError) {
  // A connection that could not be opened again shows up as "not connected"
  // on the next call; the caller is told why it could not be opened.
  if (a_nSocketError == static_cast<int>(WSAENOTCONN) && m_nReconnectError != 0) a_nSocketError = m_nReconnectError;
  m_nTransferError = a_nSocketError;
  return false;
}

std::int32_t SocketEx_c::GetLength(char* a_pzHeader, std::string& a_rsError, int& a_rnHeaderEnd) {
  a_rsError.clear();
  // The status is stored so that TransferAttempt can tell 200 from 206 after this call returns.
  const int status = ReadStatus(a_pzHeader);
  m_nLastStatus = status;

  const char* end = std::strstr(a_pzHeader, "\r\n\r\n");
  // When the blank line starts at offset 120, the header ends at 124, the first body byte. Without
  // a blank line the result is -1 and the whole text counts as header.
  a_rnHeaderEnd = end ? static_cast<int>(end - a_pzHeader) + 4 : -1;
  const std::size_t headerLength = end ? static_cast<std::size_t>(a_rnHeaderEnd) : std::strlen(a_pzHeader);

  // Error statuses, including 0 from an unreadable status line, return 0 and leave the logged text
  // in a_rsError.
  if (status != 200 && status != 206) {
    std::string buffer;
    a_rsError = std::string("SocketEx_c::GetLength(): ") + StatusText(status, buffer) + "\nFull Header follows:\n" +
                a_pzHeader;
    WriteLog(a_rsError);
    return 0;
  }

  // Only the header is lowered: body bytes that came in the same block are
  // file content and stay as they are.
  for (std::size_t i = 0; i < headerLength; ++i) {
    a_pzHeader[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(a_pzHeader[i])));
  }
  // The key needs exactly one space after the colon. A header without it yields 0, the same as an
  // error.
  static constexpr char kKey[] = "content-length: ";
  constexpr std::size_t kKeyLength = sizeof kKey - 1;
  const std::string_view header(a_pzHeader, headerLength);
  const std::size_t at = header.find(kKey);
  if (at == std::string_view::npos) return 0;

  long long length = 0;
  // Digits are read up to the first non-digit or the header end; "content-length: 5000\r\n" gives
  // 5000.
  for (std::size_t i = at + kKeyLength; i < headerLength && std::isdigit(static_cast<unsigned char>(header[i])); ++i) {
    length = length * 10 + (header[i] - '0');
    // Lengths above INT32_MAX are refused instead of being truncated into the 32-bit result.
    if (length > INT32_MAX) {
      a_rsError = std::string("SocketEx_c::GetLength(): Content length too large\nFull Header follows:\n") + a_pzHeader;
      WriteLog(a_rsError);
      return 0;
    }
  }
  return static_cast<std::int32_t>(length);
}

// Missing files, directories and paths whose status cannot be read all measure 0. Sizes above
// INT32_MAX are capped at INT32_MAX.
std::int32_t SocketEx_c::GetLocalFileSize(const char* a_pzPath) {
  try {
    CFileStatus status;
    if (!CFile::GetStatus(a_pzPath, status)) return 0;
    if (status.m_attribute & CFile::directory) return 0;
    return static_cast<std::int32_t>(std::min<ULONGLONG>(status.m_size, INT32_MAX));
  } catch (const CException& e) {
    char text[2001] = {};
    e.GetErrorMessage(text, sizeof text);
    WriteLog(std::string("SocketEx_c::GetLocalFileSize(): ") + text);
    return 0;
  }
}

// A path that is a file gives its own size. Otherwise the sizes of all files named as the path
// plus a dot and any suffix are summed: "a.res.1" of 300 bytes and "a.res.2" of 200 bytes give
// 500. When there are none, the first overload measures the path itself.
std::int32_t SocketEx_c::GetLocalFileSize(const char* a_pzPath, CountPartFiles_t) {
  try {
    CFileStatus status;
    if (CFile::GetStatus(a_pzPath, status) && !(status.m_attribute & CFile::directory)) {
      return static_cast<std::int32_t>(std::min<ULONGLONG>(status.m_size, INT32_MAX));
    }
  } catch (const CException&) {
    // Measured below like a missing file.
  }
  const std::string pattern = std::string(a_pzPath) + ".*";
  CFileFind finder;
  bool found = false;
  ULONGLONG sum = 0;
  BOOL more = finder.FindFile(pattern.c_str());
  while (more) {
    // FindNextFile is called before each entry is read, and its result decides whether another
    // entry follows.
    more = finder.FindNextFile();
    if (finder.IsDots() || finder.IsDirectory()) continue;
    found = true;
    sum += finder.GetLength();
  }
  if (found) return static_cast<std::int32_t>(std::min<ULONGLONG>(sum, INT32_MAX));
  return GetLocalFileSize(a_pzPath);
}

// Stores host and port for Reconnect, sends a HEAD request and returns the announced
// Content-Length. A result of 0 means failure: an error status, a missing or oversized length, an
// overlong header, or a failed or aborted exchange. An empty remote file also reads as 0.
std::int32_t SocketEx_c::GetRemoteFileSize(const char* a_pzRemotePath, const char* a_pzHost, int a_nPort) {
  TransferProgress& progress = GetTransferProgress();
  progress.abortRequested = false;
  m_nTransferError = 0;
  m_sHost = a_pzHost;
  m_nPort = a_nPort;
  const std::string request = FormatString(kSizeRequest, a_pzRemotePath, a_pzHost);
  char block[kHeaderBlockSize + 1];

  // reconnections counts new connections, so at most kMaxSizeReconnects + 1 requests are sent.
  for (int reconnections = 0;; ++reconnections) {
    const int sent = Send(request.data(), static_cast<int>(request.size()));
    if (sent == SOCKET_ERROR || progress.abortRequested) {
      // An abort that comes without a socket error is reported as WSAEINTR.
      const int error = sent == SOCKET_ERROR ? WSAGetLastError() : static_cast<int>(WSAEINTR);
      WriteLog(FormatString("SocketEx_c::GetRemoteFileSize(%s,%s): Send() failed - GetLastError returned %i",
                            a_pzRemotePath, a_pzHost, error));
      FailTransfer(error);
      return 0;
    }
    const int received = ReceiveHeader(block);
    // An abort with no bytes received is not caught here; it takes the closed-connection path
    // below, where the abort cuts the retry wait short.
    if (received == SOCKET_ERROR || (progress.abortRequested && received > 0)) {
      const int error = received == SOCKET_ERROR ? WSAGetLastError() : static_cast<int>(WSAEINTR);
      WriteLog(FormatString("SocketEx_c::GetRemoteFileSize(%s,%s): Receive() failed - GetLastError returned %i",
                            a_pzRemotePath, a_pzHost, error));
      FailTransfer(error);
      return 0;
    }
    if (received > 0) {
      std::string error;
      int headerEnd = -1;
      const std::int32_t length = GetLength(block, error, headerEnd);
      if (length == 0) {
        WriteLog(error);
        return 0;
      }
      // A length read from a header that did not end inside the block is not trusted.
      if (headerEnd < 0) {
        WriteLog(FormatString("SocketEx_c::GetRemoteFileSize(%s,%s): The response header does not end within "
                              "the first %i bytes",
                              a_pzRemotePath, a_pzHost, kHeaderBlockSize));
        return 0;
      }
      return length;
    }
    // The server closed the connection before answering: ask again on a new
    // one, as often as a download would.
    if (reconnections == kMaxSizeReconnects) {
      WriteLog(FormatString("SocketEx_c::GetRemoteFileSize(%s,%s): The server closed the connection %i times without "
                            "an answer",
                            a_pzRemotePath, a_pzHost, reconnections + 1));
      FailTransfer(0);
      return 0;
    }
    // Closed first so that the reconnection gets a fresh socket. The wait is the client's base
    // retry delay, not the growing delay that GetFile uses.
    Close();
    WaitRetryDelay(m_timing.retryDelay);
    if (!Reconnect()) {
      WriteLog(FormatString("SocketEx_c::GetRemoteFileSize(%s,%s): Receive() failed - GetLastError returned %i",
                            a_pzRemotePath, a_pzHost, m_nReconnectError));
      FailTransfer(m_nReconnectError);
      return 0;
    }
  }
}

// Sends one GET with Connection: close and reads the body into a_rsContents. Returns true only
// when exactly the announced length arrived. On failure the reason is left in the transfer error,
// which is 0 for HTTP or length problems.
bool SocketEx_c::GetFileContents(const char* a_pzHost, int a_nPort, const char* a_pzRemotePath,
                                 std::string& a_rsContents) {
  TransferProgress& progress = GetTransferProgress();
  progress.abortRequested = false;
  m_nTransferError = 0;

  std::string path = a_pzRemotePath;
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  std::string host = a_pzHost;
  const std::size_t scheme = host.find("://");
  if (scheme != std::string::npos && scheme > 0) host.erase(0, scheme + 3);

  const std::string request = FormatString(kContentsRequest, path.c_str(), host.c_str());
  if (Send(request.data(), static_cast<int>(request.size())) == SOCKET_ERROR) return FailTransfer(WSAGetLastError());

  auto receiveFailed = [&](int a_nError) {
    WriteLog(FormatString("SocketEx_c::GetFileContents(%s,%i,%s,%s): Receive() failed, GetLastError = %i",
                          host.c_str(), a_nPort, path.c_str(), a_rsContents.c_str(), a_nError));
    return FailTransfer(a_nError);
  };

  char block[kHeaderBlockSize + 1];
  const int received = ReceiveHeader(block);
  if (received == SOCKET_ERROR || progress.abortRequested) {
    return receiveFailed(received == SOCKET_ERROR ? WSAGetLastError() : static_cast<int>(WSAEINTR));
  }
  block[received] = '\0';
  // The raw block is copied before GetLength lowers the header in place, so after a failure below
  // the caller still sees the header as the server sent it.
  a_rsContents.assign(block, static_cast<std::size_t>(received));
  std::string error;
  int headerEnd = -1;
  const std::int32_t length = GetLength(block, error, headerEnd);
  if (length == 0) {
    WriteLog("FileLenth==0, aborting");
    return FailTransfer(0);
  }
  if (headerEnd < 0) {
    WriteLog(FormatString("SocketEx_c::GetFileContents(%s,%i,%s): The response header does not end within the "
                          "first %i bytes",
                          host.c_str(), a_nPort, path.c_str(), kHeaderBlockSize));
    return FailTransfer(0);
  }
  // The body is kept in memory: the announced length is not trusted beyond
  // what any map, server list or notes page needs.
  if (length > kMaxContentsSize) {
    WriteLog(FormatString("SocketEx_c::GetFileContents(%s,%i,%s): The announced length of %i bytes is above the limit "
                          "of %i bytes",
                          host.c_str(), a_nPort, path.c_str(), length, kMaxContentsSize));
    a_rsContents.clear();
    return FailTransfer(0);
  }
  // Only the body bytes that arrived with the header are kept. The loop below then never asks for
  // more than what is still missing.
  a_rsContents.assign(block + headerEnd, static_cast<std::size_t>(received - headerEnd));

  // The rest of the body, until the server closes the connection or the
  // announced length is there.
  const std::size_t wanted = static_cast<std::size_t>(length);
  // The body buffer is allocated once and then reused by later calls and by GetFile.
  if (m_bodyBuffer.empty()) m_bodyBuffer.resize(kBodyBlockSize);
  while (!progress.abortRequested && a_rsContents.size() < wanted) {
    const int ask = static_cast<int>(std::min<std::size_t>(m_bodyBuffer.size(), wanted - a_rsContents.size()));
    const int more = Receive(m_bodyBuffer.data(), ask);
    if (more == SOCKET_ERROR) return receiveFailed(WSAGetLastError());
    if (more > 0) a_rsContents.append(m_bodyBuffer.data(), static_cast<std::size_t>(more));
    // Lets the UI handle its waiting messages between blocks, since this loop blocks the thread.
    qx::ui::PumpWaitingMessages();
    if (more == 0) break;
  }
  // The first block may carry more than the announced length; 14 body bytes with a length of 10
  // are cut to 10.
  if (a_rsContents.size() > wanted) a_rsContents.resize(wanted);
  if (progress.abortRequested) return FailTransfer(0);
  if (a_rsContents.size() < wanted) {
    WriteLog(FormatString("SocketEx_c::GetFileContents(%s,%i,%s): The connection closed after %i of %i bytes",
                          host.c_str(), a_nPort, path.c_str(), static_cast<int>(a_rsContents.size()), length));
    return FailTransfer(0);
  }
  return true;
}

// The attempt-by-attempt state of one GetFile call.
struct SocketEx_c::Download_t {
  // Not owned: this points at GetFile's argument and is used only during that call.
  const char* host;
  int port;
  std::string remotePath;
  std::string localFile;
  // Incremented before each attempt, so the first attempt is 0. RetryConnection compares it with
  // kMaxAttempts.
  int attempt = -1;
  int retryDelay = kInitialRetryDelay;  // set from the client's timing
  // The byte count the server has promised so far. It is set to bytesDone when resuming and then
  // grows by each answer's length; 0 after an answer means there is nothing to download.
  long long runningTotal = 0;
  // Set by GetFile before any attempt, since TransferAttempt stops the timer through it on several
  // ways out.
  DownloadTimer* timer = nullptr;  // the window's progress timer, stopped once the body is over

  // A log text naming the transfer.
  std::string Describe(const std::string& a_sWhat) const {
    return FormatString("SocketEx_c::GetFile(%s,%i,%s,%s):\n %s", host, port, remotePath.c_str(), localFile.c_str(),
                        a_sWhat.c_str());
  }
};

// The ways GetFile opens a new connection after a failure, with their
// log lines; a rule without a give-up line retries without bound.
const SocketEx_c::RetryRule_t SocketEx_c::kSendRetry{"Send returned error, retrying connection.",
                                                     "Send failed several times. GetFile() aborted.", true};
const SocketEx_c::RetryRule_t SocketEx_c::kClosedBeforeHeaderRetry{
    "Receive() returned 0, retrying connection....", "Receive failed several times. Aborting.", false};
const SocketEx_c::RetryRule_t SocketEx_c::kReceiveRetry{"Receive() returned error, retrying connection....",
                                                        "Receive failed with error several times. Aborting.", false};
// The body rule has no give-up line. A reset or timeout while the body is flowing is therefore
// retried without bound, as long as no abort is asked for.
const SocketEx_c::RetryRule_t SocketEx_c::kBodyRetry{"Retrying connection....", nullptr, false};
const SocketEx_c::RetryRule_t SocketEx_c::kWrongRangeRetry{
    "Retrying connection....", "The server answered with other ranges several times. Aborting.", false};

// Closes, waits the current delay (cut short by an abort), reconnects and logs. The result of the
// reconnection is not checked here: the next Send or Receive fails instead, and FailTransfer
// reports m_nReconnectError. Returns false only for a rule with a give-up line once attempt has
// reached kMaxAttempts.
bool SocketEx_c::RetryConnection(Download_t& a_download, const RetryRule_t& a_rule) {
  Close();
  WaitRetryDelay(a_download.retryDelay);
  // Only send failures lengthen the delay, by kRetryDelayStep up to kMaxRetryDelay. Body blocks
  // that arrive shorten it again in TransferAttempt.
  if (a_rule.growDelay) a_download.retryDelay = std::min(a_download.retryDelay + kRetryDelayStep, kMaxRetryDelay);
  Reconnect();
  WriteLog(a_rule.retryLog);
  if (a_rule.giveUpLog == nullptr || a_download.attempt < kMaxAttempts) return true;
  WriteLog(a_rule.giveUpLog);
  return false;
}

// Logs the error and chooses a retry under kReceiveRetry for reset, timed-out or not-connected
// errors when no abort is asked for. Any other error, or an abort, fails the download.
SocketEx_c::AttemptEnd_t SocketEx_c::ReceiveFailed(const Download_t& a_download, int a_nError) const {
  WriteLog(a_download.Describe(FormatString("Receive() failed, GetLastError = %i", a_nError)));
  if (!GetTransferProgress().abortRequested && IsRetryError(a_nError, true))
    return AttemptEnd_t{AttemptEnd_t::kRetry, a_nError, &kReceiveRetry};
  return AttemptEnd_t{AttemptEnd_t::kFailed, a_nError};
}

// Handles one request and its answer. The result is kComplete when bytesDone reaches bytesTotal,
// kRetry with a rule when a new connection should be tried, kAgain to try again without a new
// connection, and kFailed with the socket error or 0 otherwise.
SocketEx_c::AttemptEnd_t SocketEx_c::TransferAttempt(Download_t& a_download) {
  TransferProgress& progress = GetTransferProgress();
  std::string request = FormatString(IsPatchFile(a_download.remotePath) ? kPatchFileRequest : kOtherFileRequest,
                                     a_download.remotePath.c_str(), a_download.host);
  // This is a resume: the Range line asks for the rest of the file, and runningTotal starts from
  // the bytes already on disk.
  if (progress.bytesDone > 0) {
    request += FormatString(kResumeLine, progress.bytesDone.load(), progress.bytesTotal.load());
    a_download.runningTotal = progress.bytesDone;
    progress.SetCurrentFileText(a_download.localFile + kResumingSuffix);
  }
  request += "\r\n";

  const int sent = Send(request.data(), static_cast<int>(request.size()));
  if (sent == SOCKET_ERROR || progress.abortRequested) {
    const int error = sent == SOCKET_ERROR ? WSAGetLastError() : static_cast<int>(WSAEINTR);
    WriteLog(a_download.Describe(FormatString("Send() failed, GetLastError = %i", error)));
    if (!progress.abortRequested && IsRetryError(error, true)) return AttemptEnd_t{AttemptEnd_t::kRetry, error, &kSendRetry};
    return AttemptEnd_t{AttemptEnd_t::kFailed, error};
  }
  // A send that got no bytes across is repeated by GetFile's loop on the same connection.
  if (sent == 0) {
    WriteLog("Send returned 0 -> retrying");
    return AttemptEnd_t{AttemptEnd_t::kAgain};
  }

  char block[kHeaderBlockSize + 1];
  const int received = ReceiveHeader(block);
  if (received == SOCKET_ERROR || progress.abortRequested)
    return ReceiveFailed(a_download, received == SOCKET_ERROR ? WSAGetLastError() : static_cast<int>(WSAEINTR));
  if (received == 0) {
    // Closed before a header: a new connection, a limited number of times;
    // such an attempt counts twice.
    ++a_download.attempt;
    return AttemptEnd_t{AttemptEnd_t::kRetry, 0, &kClosedBeforeHeaderRetry};
  }

  std::string errorText;
  int headerEnd = -1;
  const std::int32_t length = GetLength(block, errorText, headerEnd);
  // Holds for every status: a header without its end gives no place where the body starts.
  if (headerEnd < 0) {
    WriteLog(a_download.Describe(
        FormatString("The response header does not end within the first %i bytes", kHeaderBlockSize)));
    return AttemptEnd_t{AttemptEnd_t::kFailed, 0};
  }
  // Only 206 answers are checked. Their range must start at bytesDone and end at the file's last
  // byte, as IsContentRange reads it from the header that GetLength has lowered.
  if (m_nLastStatus == 206 &&
      !IsContentRange(std::string_view(block, static_cast<std::size_t>(headerEnd)), progress.bytesDone,
                      progress.bytesTotal)) {
    // Not the rest of the file: its bytes would land in the wrong place.
    if (progress.bytesDone == 0) {
      WriteLog(a_download.Describe("The server answered with a part of the file that was not asked for"));
      a_download.timer->Stop();
      return AttemptEnd_t{AttemptEnd_t::kFailed, 0};
    }
    WriteLog(a_download.Describe(FormatString(
        "The server answered the range %i-%i with another one; downloading the file from the start",
        progress.bytesDone.load(), progress.bytesTotal - 1)));
    ::DeleteFileA(a_download.localFile.c_str());
    // The file is measured again after the delete. A size other than 0 means the file is still
    // there, and writing the file from its start would land behind its old bytes.
    if (GetLocalFileSize(a_download.localFile.c_str()) != 0) {
      WriteLog(a_download.Describe("Error: Can't remove the local file"));
      a_download.timer->Stop();
      return AttemptEnd_t{AttemptEnd_t::kFailed, 0};
    }
    // Progress goes back to 0, and the window's position with it, so the next attempt asks without
    // a Range line.
    progress.bytesDone = 0;
    PostToMainWindow(WM_PATCHER_SETPOS, 0);
    // kWrongRangeRetry has a give-up line, so repeated wrong ranges end the download after
    // kMaxAttempts.
    return AttemptEnd_t{AttemptEnd_t::kRetry, 0, &kWrongRangeRetry};
  }
  const bool success = m_nLastStatus == 200 || m_nLastStatus == 206;
  // A fresh 200 for 5000 bytes makes this 5000. A resume from 1000 whose 206 announces 4000 bytes
  // also reaches 5000.
  a_download.runningTotal += length;
  if (m_nLastStatus == 200 && progress.bytesDone > 0) {
    // The server ignored the range and sends the whole file: start again.
    ::DeleteFileA(a_download.localFile.c_str());
    progress.bytesDone = 0;
  }
  // An error status fails the download, also a resumed one: its body is an
  // error page, not the rest of the file.
  if (a_download.runningTotal == 0 || !success) {
    WriteLog(errorText);
    a_download.timer->Stop();
    WriteLog("File length==0");
    return AttemptEnd_t{AttemptEnd_t::kFailed, 0};
  }

  // Bytes beyond the server's size are never written: the file ends at bytesTotal.
  const int room = progress.bytesTotal - progress.bytesDone;
  // With bytesTotal 5000, bytesDone 1000 and 900 body bytes in the header block, room is 4000 and
  // all 900 bytes are written. After a 200 that reset bytesDone, room is the whole file.
  const int first = std::min(received - headerEnd, room);
  if (!AppendToFile(a_download.localFile, block + headerEnd, first)) {
    a_download.timer->Stop();
    AfxMessageBox(kOpenForWritingFailed, MB_OK | MB_ICONERROR);
    return AttemptEnd_t{AttemptEnd_t::kFailed, 0};
  }
  progress.bytesDone += first;
  // The range is posted after the first write, so the window knows the full size before the body
  // loop runs.
  PostToMainWindow(WM_PATCHER_SETRANGE, 0, static_cast<LPARAM>(progress.bytesTotal.load()));

  // Ends when the file is complete or an abort is asked for. An abort leaves bytesDone short of
  // bytesTotal, and the attempt fails below.
  while (!progress.abortRequested && progress.bytesDone != progress.bytesTotal) {
    // Never asks for more than is missing, so the file cannot grow past bytesTotal.
    const int ask = std::min(static_cast<int>(m_bodyBuffer.size()), progress.bytesTotal - progress.bytesDone);
    const int got = Receive(m_bodyBuffer.data(), ask);
    if (got > 0) {
      // Each block that arrives shortens the retry delay by one step, but never below the client's
      // base delay.
      a_download.retryDelay = std::max(a_download.retryDelay - kRetryDelayStep, m_timing.retryDelay);
      if (!AppendToFile(a_download.localFile, m_bodyBuffer.data(), got)) {
        // Dropping the block would leave a hole in the file; stop instead,
        // so that what is on disk stays a true beginning of the file.
        WriteLog(a_download.Describe(FormatString("Error opening file '%s'", a_download.localFile.c_str())));
        return AttemptEnd_t{AttemptEnd_t::kFailed, 0};
      }
      progress.bytesDone += got;
      qx::ui::PumpWaitingMessages();
      continue;
    }
    // A close in the middle of the body keeps the bytes already on disk. The next attempt resumes
    // from bytesDone with a Range line.
    if (got == 0) {
      WriteLog("File length==0, Retrying connection....");
      return AttemptEnd_t{AttemptEnd_t::kAgain};
    }
    const int error = WSAGetLastError();
    WriteLog(a_download.Describe(FormatString("Receive() failed, GetLastError = %i", error)));
    // Unlike errors before the header, a not-connected error here is not retried.
    if (!progress.abortRequested && IsRetryError(error, false)) return AttemptEnd_t{AttemptEnd_t::kRetry, error, &kBodyRetry};
    return AttemptEnd_t{AttemptEnd_t::kFailed, error};
  }
  // The timer is stopped on both outcomes; GetFile's return would also stop it.
  a_download.timer->Stop();
  PostToMainWindow(WM_PATCHER_SETPOS, 0);
  return AttemptEnd_t{progress.bytesDone == progress.bytesTotal ? AttemptEnd_t::kComplete : AttemptEnd_t::kFailed, 0};
}

// Returns true once the local file has exactly the remote size, and otherwise false with the
// reason in the transfer error. The socket must already be connected, since the size request and
// the first attempt go over it.
bool SocketEx_c::GetFile(const char* a_pzHost, int a_nPort, const char* a_pzRemotePath, const char* a_pzLocalFile) {
  TransferProgress& progress = GetTransferProgress();
  Download_t download{a_pzHost, a_nPort, a_pzRemotePath, a_pzLocalFile};
  download.retryDelay = m_timing.retryDelay;

  progress.abortRequested = false;
  progress.bytesDone = 0;
  progress.bytesTotal = 0;
  m_nTransferError = 0;
  m_nReconnectError = 0;
  WriteLog(FormatString("Connecting to %s:%i%s %s", a_pzHost, a_nPort, a_pzRemotePath, a_pzLocalFile));

  // A remote size of 0 ends the download at once, whether the file is empty or the request failed.
  const std::int32_t remoteSize = GetRemoteFileSize(a_pzRemotePath, a_pzHost, a_nPort);
  if (remoteSize == 0) {
    WriteLog(download.Describe("Error: Can't get remote filesize"));
    return false;
  }
  // GetRemoteFileSize may have reconnected; later retries use the same server.
  m_sHost = a_pzHost;
  m_nPort = a_nPort;

  std::int32_t localSize = GetLocalFileSize(a_pzLocalFile);
  if (localSize > remoteSize) {
    // A resume would ask for bytes beyond the end; start the file again.
    WriteLog(download.Describe(FormatString(
        "Local file is larger than the remote file (%i > %i bytes); downloading it again", localSize, remoteSize)));
    ::DeleteFileA(a_pzLocalFile);
    localSize = GetLocalFileSize(a_pzLocalFile);
    if (localSize != 0) {
      WriteLog(download.Describe("Error: Can't remove the local file"));
      return false;
    }
  }
  progress.bytesTotal = remoteSize;
  // A resume starts at the local size: with a 1000-byte local copy of a 5000-byte file, bytesDone
  // is 1000 and the first request asks from byte 1000.
  progress.bytesDone = localSize;

  if (HWND window = MainWindow()) ::SetDlgItemTextA(window, IDC_STATUS, a_pzLocalFile);
  PostToMainWindow(WM_PATCHER_SETPOS, static_cast<WPARAM>(localSize));
  PostToMainWindow(WM_PATCHER_DOWNLOADSTART);
  progress.SetCurrentFileText(download.localFile);
  // The timer's destructor stops it on every return from this function.
  DownloadTimer timer;
  download.timer = &timer;
  if (m_bodyBuffer.empty()) m_bodyBuffer.resize(kBodyBlockSize);

  for (;;) {
    ++download.attempt;
    // Checked before each attempt, so a local file that already has the full size returns true
    // without any GET.
    if (progress.bytesDone == progress.bytesTotal) {
      timer.Stop();
      WriteLog("SocketEx_c::GetFile(): Filesize is correct");
      return true;
    }
    AttemptEnd_t end = TransferAttempt(download);
    // A retry whose rule gives up turns into a failure with its error, except for closes before a
    // header, which are handled below.
    if (end.kind == AttemptEnd_t::kRetry && !RetryConnection(download, *end.rule)) {
      if (end.rule != &kClosedBeforeHeaderRetry) {
        end = AttemptEnd_t{AttemptEnd_t::kFailed, end.error};
      } else {
        // The socket error now seen is the last reconnection's (0 when it
        // worked): a reconnection that timed out or was reset is retried.
        download.attempt = 0;
        end = ReceiveFailed(download, m_nReconnectError);
        if (end.kind == AttemptEnd_t::kRetry && !RetryConnection(download, *end.rule))
          end = AttemptEnd_t{AttemptEnd_t::kFailed, end.error};
      }
    }
    switch (end.kind) {
      case AttemptEnd_t::kComplete: return true;
      case AttemptEnd_t::kAgain:
      case AttemptEnd_t::kRetry: continue;
      // FailTransfer swaps a not-connected error for the last reconnection's error and returns
      // false.
      case AttemptEnd_t::kFailed: return FailTransfer(end.error);
    }
  }
}
