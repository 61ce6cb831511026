/*
 * Serves the files below a root folder over HTTP/1.1 with one thread per connection, and can break
 * chosen answers on purpose. Start opens the listening socket and an eventfd that acts as the stop
 * signal, then runs AcceptLoop, which hands each accepted socket to a thread running Serve. Serve
 * reads each request head, records it, asks PickFault for the first rule that hits it, and then
 * either misbehaves or answers from the file MapTarget finds, with single byte ranges supported.
 * The rule list, request record, connection list and log sink share one mutex. Stop sets the stop
 * flag, signals the eventfd so that every poll returns, and joins all threads.
 */
#include "tools/httpd/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <sstream>

namespace qx::httpd {

namespace {

// Largest request head Serve buffers before giving up on the connection; the check runs before
// each read, so the buffer can pass this by up to one read.
constexpr std::size_t kMaxRequestHead = 64 * 1024;
// Size of the file buffer: the most body bytes read and sent in one step, and the size of one
// filler piece for padded bodies.
constexpr std::size_t kSendChunk = 256 * 1024;

std::string Lower(std::string a_sText) {
  for (char& c : a_sText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return a_sText;
}

std::string Trim(const std::string& a_sText) {
  std::size_t begin = 0;
  std::size_t end = a_sText.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(a_sText[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(a_sText[end - 1]))) --end;
  return a_sText.substr(begin, end - begin);
}

// The media type a file is served as: web pages and texts by their
// extension (letter case free), everything else as bytes.
const char* ContentType(const std::string& a_sPath) {
  // Only a dot after the last slash starts an extension: "/a.b/c" has none and is served as bytes.
  const std::size_t dot = a_sPath.rfind('.');
  const std::size_t slash = a_sPath.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  std::string extension = a_sPath.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == "html" || extension == "htm") return "text/html";
  if (extension == "txt") return "text/plain";
  return "application/octet-stream";
}

// Reason phrase for the status line; a status missing from this switch gets "Unknown".
const char* Reason(int a_nStatus) {
  switch (a_nStatus) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    default: return "Unknown";
  }
}

// The fault kinds by the names --fault takes.
constexpr std::pair<const char*, Fault> kFaultNames[] = {
    {"close-before-header", Fault::kCloseBeforeHeader},
    {"reset-before-header", Fault::kResetBeforeHeader},
    {"stall", Fault::kStall},
    {"close-mid-body", Fault::kCloseMidBody},
    {"reset-mid-body", Fault::kResetMidBody},
    {"stall-mid-body", Fault::kStallMidBody},
    {"404", Fault::kNotFound},
    {"500", Fault::kServerError},
    {"302", Fault::kRedirect},
    {"ignore-range", Fault::kIgnoreRange},
    {"wrong-length", Fault::kWrongLength},
    {"trickle", Fault::kTrickle},
    {"long-header", Fault::kLongHeader},
    {"split-header", Fault::kSplitHeader},
    {"wrong-range", Fault::kWrongRange},
    {"padded-body", Fault::kPaddedBody},
};

// A request line as a log may show it: '"', '\' and control bytes escaped.
std::string LogSafe(const std::string& a_sText) {
  // Each escaped byte becomes four characters, e.g. a tab becomes "\x09" and '"' becomes "\x22".
  std::string out;
  for (const char c : a_sText) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

// "[03/Jun/2024:10:00:00 +0000]" for now, in local time.
std::string LogTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  // %z prints the local offset from UTC, so the bracketed time matches what localtime_r returned.
  std::strftime(text, sizeof text, "[%d/%b/%Y:%H:%M:%S %z]", &local);
  return text;
}

// Waits until `fd` is ready for `events` or the server is stopping; false
// when stopping (or the wait failed). a_nTimeoutMs < 0: no limit.
bool WaitReady(int a_nFd, short a_nEvents, int a_nWakeFd, int a_nTimeoutMs = -1) {
  // Polls the socket and the wake fd together, so a blocked wait ends as soon as Stop signals.
  for (;;) {
    pollfd fds[2] = {{a_nFd, a_nEvents, 0}, {a_nWakeFd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, a_nTimeoutMs);
    // A signal interrupting poll is not a failure; poll is simply called again.
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return false;
    // The wake fd is checked before the result, so a pending stop wins even when the socket is
    // also ready.
    if (fds[1].revents) return false;
    // rc is 0 only when a time-out was given, so a time-out counts as success; callers use this as
    // a sleep that a stop can cut short.
    if (rc == 0) return a_nTimeoutMs >= 0;  // time-out: nothing to report
    return true;
  }
}

// Sends everything; false when the peer went away or the server stops.
bool SendAll(int a_nFd, const char* a_pData, std::size_t a_nCount, int a_nWakeFd) {
  while (a_nCount > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT
    // with the poll below lets Stop interrupt a send that would block.
    const ssize_t n = ::send(a_nFd, a_pData, a_nCount, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      a_pData += n;
      a_nCount -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitReady(a_nFd, POLLOUT, a_nWakeFd)) return false;
      continue;
    }
    // A send returning 0 or failing with any other error ends the transfer.
    return false;
  }
  return true;
}

// Sends `a_sText` in pieces of `a_nPiece` bytes, `a_nDelayMs` apart, each
// pushed out as a segment of its own; false as for SendAll.
bool SendInPieces(int a_nFd, const std::string& a_sText, std::size_t a_nPiece, int a_nDelayMs, int a_nWakeFd) {
  // TCP_NODELAY stops the kernel from merging small writes, so each piece leaves as its own
  // segment.
  const int one = 1;
  ::setsockopt(a_nFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (std::size_t at = 0; at < a_sText.size(); at += a_nPiece) {
    // Waiting on the wake fd alone serves as the pause: it times out after a_nDelayMs (success) or
    // returns false at once when stopping. No pause before the first piece.
    if (at > 0 && !WaitReady(a_nWakeFd, POLLIN, a_nWakeFd, a_nDelayMs)) return false;  // stopping
    if (!SendAll(a_nFd, a_sText.data() + at, std::min(a_nPiece, a_sText.size() - at), a_nWakeFd)) return false;
  }
  return true;
}

// Sets a zero linger time and nothing else; the reset is sent when the serving thread later closes
// the socket.
void Reset(int a_nFd) {
  // SO_LINGER on with a time of 0 makes close discard unsent data and answer with RST instead of
  // FIN.
  linger option{1, 0};
  ::setsockopt(a_nFd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
}

// Waits until the peer closes the connection or the server stops, reading
// and dropping whatever the peer sends meanwhile.
void StallUntilGone(int a_nFd, int a_nWakeFd) {
  // Incoming data is read and dropped so that the end of file from the peer can be seen.
  char sink[4096];
  while (WaitReady(a_nFd, POLLIN, a_nWakeFd)) {
    // recv returning 0 means the peer closed; EAGAIN, EWOULDBLOCK and EINTR just go back to
    // waiting.
    const ssize_t n = ::recv(a_nFd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
  }
}

// The file path for a request target below `root`; nothing for a target
// that leaves the root or is not a plain path.
std::optional<std::string> MapTarget(const std::string& a_sRoot, const std::string& a_sTarget) {
  // Query and fragment are cut off before decoding, so "/a.txt?x=1" maps to "/a.txt".
  std::string path = a_sTarget.substr(0, a_sTarget.find_first_of("?#"));
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Decodes %XX escapes, e.g. "/a%20b" becomes "/a b"; a '%' not followed by two hex digits is
    // kept as it is.
    if (path[i] == '%' && i + 2 < path.size() && std::isxdigit(static_cast<unsigned char>(path[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      decoded += static_cast<char>(std::stoi(path.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  // A decoded %00 would cut the path short at the open call, so such targets are refused.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  std::stringstream parts(decoded);
  std::string part;
  // Components are checked after decoding, so "/%2E%2E/x" is refused like "/../x".
  while (std::getline(parts, part, '/')) {
    if (part == "." || part == "..") return std::nullopt;
  }
  // The constructor strips trailing slashes from the root, so root "/srv/www" and target "/a.txt"
  // give "/srv/www/a.txt".
  return a_sRoot + decoded;
}

// Outcome of parsing one Range header: present means the header was there, valid that it named one
// usable byte range.
struct Range_t {
  bool present = false;
  bool valid = false;
  std::int64_t first = 0;
  // An inclusive last byte; -1 when the header gave none, as in "bytes=100-".
  std::int64_t last = -1;  // -1: to the end
};

// Accepts only one "bytes=first-last" or "bytes=first-" range; suffix ranges ("bytes=-500"), lists
// and non-numbers give present but not valid, which Serve answers with the whole file.
Range_t ParseRange(const std::string& a_sValue) {
  Range_t range;
  range.present = true;
  const std::string value = Lower(Trim(a_sValue));
  // Case is lowered first, so "Bytes=" is accepted too.
  if (value.rfind("bytes=", 0) != 0) return range;
  const std::string spec = value.substr(6);
  const std::size_t dash = spec.find('-');
  // A dash at position 0 is a suffix range and a comma means several ranges; neither is supported.
  if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return range;
  try {
    range.first = std::stoll(spec.substr(0, dash));
    const std::string last = spec.substr(dash + 1);
    range.last = last.empty() ? -1 : std::stoll(last);
  } catch (...) {
    return range;
  }
  // "bytes=50-10" is invalid; a last byte beyond the file end is still valid here and gets clamped
  // in Serve.
  range.valid = range.first >= 0 && (range.last < 0 || range.last >= range.first);
  return range;
}

}  // namespace

// Trailing slashes are stripped so that MapTarget can append a target starting with '/'; a root of
// "/" alone is kept.
HttpServer_c::HttpServer_c(std::string a_sRoot) : m_sRoot(std::move(a_sRoot)) {
  while (m_sRoot.size() > 1 && m_sRoot.back() == '/') m_sRoot.pop_back();
}

HttpServer_c::~HttpServer_c() { Stop(); }

// Undoes whatever it had opened before a failure, leaving both fds at -1 so that Start can be
// tried again.
bool HttpServer_c::Start(int a_nPort, const std::string& a_sBindAddress, std::string* a_psError) {
  auto fail = [&](const std::string& a_sWhat) {
    if (a_psError) *a_psError = a_sWhat + ": " + std::strerror(errno);
    if (m_nListenFd >= 0) ::close(m_nListenFd);
    if (m_nWakeFd >= 0) ::close(m_nWakeFd);
    m_nListenFd = m_nWakeFd = -1;
    return false;
  };
  // A started server keeps its listening fd open until Stop, so a second Start is refused.
  if (m_nListenFd >= 0) {
    if (a_psError) *a_psError = "already started";
    return false;
  }
  m_nListenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_nListenFd < 0) return fail("socket");
  const int one = 1;
  ::setsockopt(m_nListenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port; getsockname below reads back the one chosen.
  address.sin_port = htons(static_cast<uint16_t>(a_nPort));
  if (::inet_pton(AF_INET, a_sBindAddress.c_str(), &address.sin_addr) != 1) {
    errno = EINVAL;
    return fail("address " + a_sBindAddress);
  }
  if (::bind(m_nListenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("bind");
  if (::listen(m_nListenFd, 64) != 0) return fail("listen");
  // Records the real port so GetPort reports it even when 0 was asked for.
  socklen_t length = sizeof address;
  ::getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&address), &length);
  m_nPort = ntohs(address.sin_port);
  // The eventfd is nonblocking and never read, so once Stop writes to it, it stays readable and
  // wakes every poll that includes it.
  m_nWakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_nWakeFd < 0) return fail("eventfd");
  // Cleared here so that a server restarted after Stop does not exit at once.
  m_bStopping = false;
  m_acceptThread = std::thread([this] { AcceptLoop(); });
  return true;
}

// Returns at once when the server is not running, so the destructor can always call it.
void HttpServer_c::Stop() {
  if (m_nListenFd < 0) return;
  m_bStopping = true;
  const std::uint64_t one = 1;
  // One write is enough for all threads, because nothing drains the eventfd.
  [[maybe_unused]] const ssize_t written = ::write(m_nWakeFd, &one, sizeof one);
  // The accept thread is joined before reaping, so no new connection can be added after the
  // connection list is emptied.
  if (m_acceptThread.joinable()) m_acceptThread.join();
  // Joins every connection thread, finished or not; the wake signal ends their waits. The fds are
  // closed only after that, since those threads poll them.
  ReapFinished(true);
  ::close(m_nListenFd);
  ::close(m_nWakeFd);
  m_nListenFd = m_nWakeFd = -1;
}

// Log lines are written from connection threads, so the sink is swapped under the lock that
// AccessLine reads it under.
void HttpServer_c::SetAccessLog(std::function<void(const std::string&)> a_sink) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_accessLog = std::move(a_sink);
}

// Linear search of the name table; kNone has no entry there and gives "".
const char* FaultName(Fault a_fault) {
  for (const auto& [name, fault] : kFaultNames) {
    if (fault == a_fault) return name;
  }
  return "";
}

void HttpServer_c::AddFault(FaultRule_t a_rule) {
  std::lock_guard<std::mutex> guard(m_lock);
  // Each rule starts with a match count of 0; PickFault counts the matching requests against skip
  // and times.
  m_rules.push_back({std::move(a_rule), 0});
}

void HttpServer_c::ClearFaults() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_rules.clear();
}

std::vector<Request_t> HttpServer_c::GetRequests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

void HttpServer_c::ClearRequests() {
  std::lock_guard<std::mutex> guard(m_lock);
  m_requests.clear();
}

// Connections are moved out under the lock but joined after it is released, because a connection
// thread takes the same lock while it finishes (request record, fault choice, log sink).
void HttpServer_c::ReapFinished(bool a_bAll) {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
      if (a_bAll || (*it)->finished) {
        done.push_back(std::move(*it));
        it = m_connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joining waits for threads not yet finished; Stop has already woken them.
  for (auto& connection : done) {
    if (connection->thread.joinable()) connection->thread.join();
  }
}

// Runs on its own thread from Start until the stop flag or the wake fd ends it.
void HttpServer_c::AcceptLoop() {
  while (!m_bStopping) {
    if (!WaitReady(m_nListenFd, POLLIN, m_nWakeFd)) break;
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    const int fd = ::accept4(m_nListenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Finished connections are reaped on each new accept, so the list grows only with live
    // connections.
    ReapFinished(false);
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    char address[INET_ADDRSTRLEN] = "-";
    ::inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    connection->peer = address;
    // Numbers start at 1 and are given in accept order; GetConnectionCount returns the same
    // counter.
    connection->number = ++m_nConnections;
    // The raw pointer stays valid for the thread's life: the owning unique_ptr stays in
    // m_connections until ReapFinished has joined the thread.
    Connection* raw = connection.get();
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_connections.push_back(std::move(connection));
    }
    // The thread closes the socket itself after Serve returns, which is also when a reset set by
    // Reset takes effect.
    raw->thread = std::thread([this, raw] {
      Serve(*raw);
      ::close(raw->fd);
      // Set only after the close, so a reaped connection never holds an open socket.
      raw->finished = true;
    });
  }
}

// Returns the first rule that hits this request, or a default rule (kNone) when none does.
FaultRule_t HttpServer_c::PickFault(const std::string& a_sMethod, const std::string& a_sPath) {
  std::lock_guard<std::mutex> guard(m_lock);
  for (RuleState& state : m_rules) {
    const FaultRule_t& rule = state.rule;
    // An empty method or path in a rule matches anything.
    if (!rule.method.empty() && rule.method != a_sMethod) continue;
    if (!rule.path.empty()) {
      if (rule.path.back() == '*') {
        if (a_sPath.rfind(rule.path.substr(0, rule.path.size() - 1), 0) != 0) continue;
      } else if (rule.path != a_sPath) {
        continue;
      }
    }
    // The count grows for every matching request, including those let through by skip or after
    // times has run out.
    const int index = state.matched++;
    // Example: skip=2, times=1 lets match indexes 0 and 1 through, hits index 2, and lets index 3
    // onward through.
    if (index < rule.skip) continue;
    // A rule that matched but does not fire lets later rules be tried for the same request.
    if (rule.times >= 0 && index >= rule.skip + rule.times) continue;
    return rule;
  }
  // kNone makes Serve answer normally.
  return FaultRule_t{};
}

// Handles requests on one connection until it ends, the peer goes away, a fault closes it, or the
// server stops.
void HttpServer_c::Serve(Connection& a_rConnection) {
  const int fd = a_rConnection.fd;
  std::string buffer;
  char chunk[8192];
  // One pass per request; the loop repeats only while the connection is kept alive.
  for (;;) {
    // One request head.
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      // Giving up closes the connection without an answer or a log line.
      if (buffer.size() > kMaxRequestHead) return;
      if (!WaitReady(fd, POLLIN, m_nWakeFd)) return;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return;
      }
      // Bytes after the blank line stay in the buffer, so pipelined requests that arrived in one
      // read are served on the next passes.
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    Request_t request;
    request.raw = buffer.substr(0, headEnd + 4);
    request.connection = a_rConnection.number;
    // Only the head is removed; a request body is never read or skipped.
    buffer.erase(0, headEnd + 4);

    std::istringstream lines(request.raw);
    std::string line;
    std::getline(lines, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string requestLine = line;
    std::string version;
    {
      std::istringstream words(line);
      words >> request.method >> request.target >> version;
    }
    std::map<std::string, std::string> headers;
    // Malformed lines without ':' are skipped; for a repeated header name the last value wins.
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Names are lowered and trimmed, so "Range:" and "range :" both land under "range".
      headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_requests.push_back(request);
    }

    // Keep-alive needs the server setting, exactly "HTTP/1.1" and no "Connection: close"; any
    // other version closes after the answer.
    bool keepAlive = m_bKeepAlive && version == "HTTP/1.1" && Lower(headers["connection"]) != "close";
    // Rules match the path without its query string, e.g. "/a?x=1" matches rule path "/a".
    const FaultRule_t fault = PickFault(request.method, request.target.substr(0, request.target.find('?')));

    // The access-log line, written however the request ends.
    struct AccessLine {
      HttpServer_c& server;
      const Connection& connection;
      const std::string& requestLine;
      Fault fault;
      int status = 0;            // 0: no answer sent
      std::int64_t bodyBytes = 0;
      // The destructor runs on every way out of the pass, including the early fault returns, so
      // each parsed request gets exactly one log line when a sink is set.
      ~AccessLine() {
        std::function<void(const std::string&)> sink;
        {
          std::lock_guard<std::mutex> guard(server.m_lock);
          sink = server.m_accessLog;
        }
        // The sink is copied under the lock and called outside it, so a slow sink does not hold up
        // other connections.
        if (!sink) return;
        std::string text = connection.peer + " - - " + LogTime() + " \"" + LogSafe(requestLine) + "\" " +
                           (status ? std::to_string(status) : "-") + " " +
                           (bodyBytes ? std::to_string(bodyBytes) : "-") + " #" + std::to_string(connection.number);
        if (fault != Fault::kNone) text += std::string(" ") + FaultName(fault);
        sink(text);
      }
    } access{*this, a_rConnection, requestLine, fault.fault};

    // These faults end the connection before any status line is sent; the log line then shows "-"
    // for status and size.
    switch (fault.fault) {
      case Fault::kCloseBeforeHeader: return;
      case Fault::kResetBeforeHeader: Reset(fd); return;
      case Fault::kStall: StallUntilGone(fd, m_nWakeFd); return;
      default: break;
    }

    // Builds a small HTML error page; for HEAD the Content-Length still gives the page size but no
    // body follows.
    auto sendSimple = [&](int a_nStatus, const std::string& a_sExtraHeaders) {
      const std::string body = "<html><body><h1>" + std::to_string(a_nStatus) + " " + Reason(a_nStatus) +
                               "</h1></body></html>\r\n";
      std::string head = "HTTP/1.1 " + std::to_string(a_nStatus) + " " + Reason(a_nStatus) +
                         "\r\nServer: qxhttpd\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n" + a_sExtraHeaders +
                         (keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n") + "\r\n";
      // The status is logged even if the send then fails; body bytes are counted only after a
      // successful send.
      if (request.method != "HEAD") head += body;
      access.status = a_nStatus;
      if (!SendAll(fd, head.data(), head.size(), m_nWakeFd)) return false;
      if (request.method != "HEAD") access.bodyBytes = static_cast<std::int64_t>(body.size());
      return true;
    };

    bool sent = true;
    // Any method but GET and HEAD gets 501 and the connection is closed after it.
    if (request.method != "GET" && request.method != "HEAD") {
      keepAlive = false;
      sent = sendSimple(501, "");
    } else if (fault.fault == Fault::kNotFound) {
      sent = sendSimple(404, "");
    } else if (fault.fault == Fault::kServerError) {
      sent = sendSimple(500, "");
    } else if (fault.fault == Fault::kRedirect) {
      sent = sendSimple(302, "Location: " + fault.location + "\r\n");
    } else {
      const std::optional<std::string> path = MapTarget(m_sRoot, request.target);
      struct stat st {};
      // The file is opened before its type is checked; a folder opens too but fails S_ISREG and
      // gets 404.
      const int file = path ? ::open(path->c_str(), O_RDONLY | O_CLOEXEC) : -1;
      if (!path) {
        sent = sendSimple(400, "");
      } else if (file < 0 || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        sent = sendSimple(404, "");
      } else {
        const std::int64_t size = st.st_size;
        std::int64_t first = 0;
        std::int64_t count = size;
        int status = 200;
        std::string extra = "Accept-Ranges: bytes\r\n";
        const auto rangeHeader = headers.find("range");
        if (rangeHeader != headers.end() && fault.fault != Fault::kIgnoreRange) {
          const Range_t range = ParseRange(rangeHeader->second);
          // A range starting at or past the end is 416; for an empty file every valid range is,
          // e.g. "bytes=0-".
          if (range.valid && range.first >= size) {
            status = 416;
          } else if (range.valid) {
            // The last byte is clamped to the file: size 1000 with "bytes=900-2000" gives 900-999,
            // count 100, "Content-Range: bytes 900-999/1000".
            const std::int64_t last = range.last < 0 ? size - 1 : std::min(range.last, size - 1);
            first = range.first;
            // The shifted start is kept within 0..last: first 900 with delta -100 becomes 800, so
            // 200 bytes are sent and named in Content-Range.
            if (fault.fault == Fault::kWrongRange) first = std::clamp<std::int64_t>(first + fault.delta, 0, last);
            count = last - first + 1;
            status = 206;
            extra += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                     std::to_string(size) + "\r\n";
          }
        }
        if (status == 416) {
          sent = sendSimple(416, "Content-Range: bytes */" + std::to_string(size) + "\r\n");
        } else {
          // The announced length differs from what is sent only for the two length faults.
          std::int64_t announced = count;
          // A Content-Length that does not match the body would make the next response on the
          // connection unreadable, so these faults close the connection after the answer.
          if (fault.fault == Fault::kWrongLength || fault.fault == Fault::kPaddedBody) {
            announced = std::max<std::int64_t>(0, count + fault.delta);
            keepAlive = false;
          }
          // These faults cut the body short, so the connection is not kept either.
          const bool cut = fault.fault == Fault::kCloseMidBody || fault.fault == Fault::kResetMidBody ||
                           fault.fault == Fault::kStallMidBody;
          if (cut) keepAlive = false;
          std::string head = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
                             "\r\nServer: qxhttpd\r\nContent-Type: " + ContentType(*path) + "\r\nContent-Length: " +
                             std::to_string(announced) + "\r\n" + extra +
                             (keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n");
          // The padding header is sized so the whole head, blank line included, reaches headerSize
          // when it would be shorter.
          if (fault.fault == Fault::kLongHeader) {
            // used counts the head so far, the final CRLF and the header's fixed text; e.g. head
            // 200 and headerSize 600 give 385 'x' bytes and exactly 600 in all.
            const std::size_t used = head.size() + 2 + std::strlen("X-Padding: \r\n");
            const std::size_t pad = used < static_cast<std::size_t>(fault.headerSize)
                                        ? static_cast<std::size_t>(fault.headerSize) - used
                                        : 0;
            head += "X-Padding: " + std::string(pad, 'x') + "\r\n";
          }
          head += "\r\n";
          access.status = status;
          // A piece size below 1 is raised to 1, so the loop in SendInPieces always advances.
          if (fault.fault == Fault::kSplitHeader) {
            sent = SendInPieces(fd, head, static_cast<std::size_t>(std::max(1, fault.chunk)), fault.delayMs, m_nWakeFd);
          } else {
            sent = SendAll(fd, head.data(), head.size(), m_nWakeFd);
          }

          // HEAD gets the full head but no body bytes.
          std::int64_t toSend = request.method == "HEAD" ? 0 : count;
          // The mid-body faults send at most `after` bytes, e.g. after=4096 sends 4096 bytes of a
          // larger file and then stops.
          if (cut) toSend = std::min(toSend, fault.after);
          std::vector<char> data(kSendChunk);
          ::lseek(file, static_cast<off_t>(first), SEEK_SET);
          while (sent && toSend > 0) {
            std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(toSend, kSendChunk));
            // kTrickle limits each read, and so each send, to `chunk` bytes.
            if (fault.fault == Fault::kTrickle) piece = std::min(piece, static_cast<std::size_t>(fault.chunk));
            // A read returning 0 or failing ends the body early, e.g. when the file shrank after
            // fstat.
            const ssize_t n = ::read(file, data.data(), piece);
            if (n <= 0) break;
            sent = SendAll(fd, data.data(), static_cast<std::size_t>(n), m_nWakeFd);
            if (sent) access.bodyBytes += n;
            toSend -= n;
            if (fault.fault == Fault::kTrickle && toSend > 0) {
              // A stop request ends the pause at once.
              if (!WaitReady(m_nWakeFd, POLLIN, m_nWakeFd, fault.delayMs) && m_bStopping) sent = false;
            }
          }
          // Filler of `delta` bytes follows the real body, so the sent total equals the announced
          // length; a delta of 0 or less adds nothing.
          if (sent && request.method != "HEAD" && fault.fault == Fault::kPaddedBody) {
            // Filler up to the announced length (or until the client goes away).
            std::fill(data.begin(), data.end(), 'p');
            for (std::int64_t left = std::max<std::int64_t>(0, fault.delta); sent && left > 0;) {
              const std::size_t piece = static_cast<std::size_t>(std::min<std::int64_t>(left, kSendChunk));
              sent = SendAll(fd, data.data(), piece, m_nWakeFd);
              left -= static_cast<std::int64_t>(piece);
            }
          }
          // Setting sent to false makes the pass return, so the thread closes the socket after the
          // cut body; a reset is sent instead of a plain close when linger was set.
          if (sent && request.method != "HEAD") {
            // Only a body sent in full up to the cut point gets the chosen ending; a failed send
            // has already ended things.
            if (fault.fault == Fault::kResetMidBody) {
              Reset(fd);
              sent = false;
            } else if (fault.fault == Fault::kStallMidBody) {
              StallUntilGone(fd, m_nWakeFd);
              sent = false;
            } else if (fault.fault == Fault::kCloseMidBody) {
              sent = false;
            }
          }
        }
      }
      if (file >= 0) ::close(file);
    }
    // Otherwise the loop goes back to read the next request head from the buffer.
    if (!sent || !keepAlive) return;
  }
}

bool ParseFaultRule(const std::string& a_sText, FaultRule_t& a_rRule, std::string& a_rsError) {
  FaultRule_t rule;
  const std::size_t colon = a_sText.find(':');
  // Without a colon the whole text is the kind and the rule keeps its default fields.
  const std::string kind = a_sText.substr(0, colon);
  const auto found = std::find_if(std::begin(kFaultNames), std::end(kFaultNames),
                                  [&](const auto& entry) { return kind == entry.first; });
  if (found == std::end(kFaultNames)) {
    a_rsError = "unknown fault '" + kind + "'";
    return false;
  }
  rule.fault = found->second;
  if (colon != std::string::npos) {
    std::stringstream pairs(a_sText.substr(colon + 1));
    std::string pair;
    // Pairs are split on ',', so no value, a location included, can contain a comma; an empty pair
    // ("a=1,,b=2") has no '=' and fails.
    while (std::getline(pairs, pair, ',')) {
      const std::size_t equals = pair.find('=');
      if (equals == std::string::npos) {
        a_rsError = "expected key=value, got '" + pair + "'";
        return false;
      }
      const std::string key = pair.substr(0, equals);
      const std::string value = pair.substr(equals + 1);
      try {
        std::size_t used = 0;
        // The whole value must be a number: "10ms" throws, and so does an out-of-range value, both
        // reported below as needing a number.
        auto number = [&] {
          const long long v = std::stoll(value, &used);
          if (used != value.size()) throw std::invalid_argument(value);
          return v;
        };
        if (key == "method") {
          rule.method = value;
        } else if (key == "path") {
          rule.path = value;
        } else if (key == "location") {
          rule.location = value;
        } else if (key == "skip") {
          rule.skip = static_cast<int>(number());
        } else if (key == "times") {
          rule.times = static_cast<int>(number());
        } else if (key == "after") {
          rule.after = number();
        } else if (key == "delta") {
          rule.delta = number();
        } else if (key == "chunk") {
          // chunk is raised to at least 1 and delay to at least 0; the other numbers are taken as
          // given.
          rule.chunk = static_cast<int>(std::max(1LL, number()));
        } else if (key == "delay") {
          rule.delayMs = static_cast<int>(std::max(0LL, number()));
        } else if (key == "size") {
          rule.headerSize = static_cast<int>(number());
        } else {
          a_rsError = "unknown key '" + key + "'";
          return false;
        }
      } catch (const std::exception&) {
        a_rsError = "'" + key + "' needs a number, got '" + value + "'";
        return false;
      }
    }
  }
  // Keys not given keep the FaultRule_t defaults, e.g. chunk 1024 and delay 10.
  a_rRule = rule;
  return true;
}

}  // namespace qx::httpd
