/*
 * Drives the HTTP server over real loopback sockets. Each test gets a server on a system-chosen
 * port that serves a temporary folder holding a ten-byte file.bin. RawClient writes raw request
 * bytes and reads the response back. The tests check status lines, bodies, media types,
 * keep-alive, the records that GetRequests returns, the fault rules added with AddFault or parsed
 * by ParseFaultRule, the access-log callback, and that Stop ends a stalled connection. Most
 * requests carry Connection: close, so a Read that runs until the peer closes returns the whole
 * response.
 */
#include "tools/httpd/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using qx::httpd::Fault;
using qx::httpd::FaultRule_t;
using qx::httpd::HttpServer_c;

// A raw connection to the server: sends bytes, reads until the peer closes
// (or until `want` bytes are there).
class RawClient {
 public:
  // Connects to the loopback address on the given port. The five-second receive timeout keeps a
  // read from hanging the test when the server never answers or never closes. A failed connect is
  // only recorded as a test failure; the object still exists, and later sends then fail their own
  // assertion.
  explicit RawClient(int a_nPort) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(a_nPort));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    timeval timeout{5, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
  }
  ~RawClient() { ::close(m_fd); }
  // An ASSERT inside a void member returns only from Send, not from the test, so the test goes on
  // after a short send.
  void Send(const std::string& a_sText) { ASSERT_EQ(::send(m_fd, a_sText.data(), a_sText.size(), 0), static_cast<ssize_t>(a_sText.size())); }
  // Reads until `want` bytes arrived or the connection ends; errno-style end in `m_error`.
  std::string Read(std::size_t a_nWant = SIZE_MAX) {
    std::string out;
    char buffer[4096];
    // Each recv asks for at most the bytes still wanted. With a_nWant = 3 and ten bytes waiting,
    // only three are taken and the rest stay queued on the socket.
    while (out.size() < a_nWant) {
      const ssize_t n = ::recv(m_fd, buffer, std::min(sizeof buffer, a_nWant - out.size()), 0);
      // Zero means an orderly close and leaves m_error at 0. A negative result stores errno, e.g.
      // ECONNRESET after a reset, or the timeout errno once the five seconds set in the
      // constructor pass.
      if (n <= 0) {
        m_error = n < 0 ? errno : 0;
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // What one read returns.
  std::string ReadOnce() {
    char buffer[4096];
    // A single recv returns whatever has arrived so far, which lets a test see how the server
    // split its writes. An error or a closed peer gives an empty string.
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // Reads until `marker` has arrived (or the connection ends).
  std::string ReadUntil(const std::string& a_sMarker) {
    std::string out;
    char c;
    while (out.find(a_sMarker) == std::string::npos && ::recv(m_fd, &c, 1, 0) == 1) out += c;
    return out;
  }
  // Set by Read: 0 after an orderly close, otherwise the errno of the recv that failed.
  int m_error = 0;

 private:
  int m_fd;
};

// m_root is declared before m_server, so the folder exists when the server is built with its path,
// and the server is destroyed before the folder is.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ten bytes 0123456789 that the range and fault cases below slice.
    std::ofstream(m_root / "file.bin", std::ios::binary) << "0123456789";
    std::string error;
    // Port 0 leaves the choice to the system; tests reach the server through GetPort.
    ASSERT_TRUE(m_server.Start(0, "127.0.0.1", &error)) << error;
  }
  // One request per new connection, returned once the server closes it. Callers send Connection:
  // close, or the read would wait for the client's timeout.
  std::string Get(const std::string& a_sRequestHead) {
    RawClient client(m_server.GetPort());
    client.Send(a_sRequestHead);
    return client.Read();
  }

  qx::test::TempDir m_root;
  HttpServer_c m_server{m_root.str()};
};

TEST_F(HttpServerTest, AnswersRangesAndRecordsRequests) {
  // Traces: bytes=4-10 on a ten-byte file is clamped to 4..9, giving 456789. bytes=10-20 starts at
  // the file's length and gets 416. The HEAD case ends at the blank line because no body follows.
  // /FILE.BIN shows that letter case counts in paths, and /../ is answered with 400.
  struct Case {
    std::string request;
    std::string expectStatus;
    std::string expectTail;
  } cases[] = {
      {"GET /file.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "\r\n\r\n0123456789"},
      {"GET /file.bin HTTP/1.1\r\nRange: bytes=4-10\r\nConnection: close\r\n\r\n", "HTTP/1.1 206", "\r\n\r\n456789"},
      {"GET /file.bin HTTP/1.1\r\nRange: bytes=7-\r\nConnection: close\r\n\r\n", "HTTP/1.1 206", "\r\n\r\n789"},
      {"GET /file.bin HTTP/1.1\r\nRange: bytes=10-20\r\nConnection: close\r\n\r\n", "HTTP/1.1 416", "</html>\r\n"},
      {"HEAD /file.bin HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", "Content-Length: 10\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n"},
      {"GET /FILE.BIN HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", "</html>\r\n"},
      {"GET /../file.bin HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400", "</html>\r\n"},
  };
  for (const Case& c : cases) {
    const std::string response = Get(c.request);
    // rfind starting at position 0 can only match at the start, so a result of 0 is a prefix
    // check.
    EXPECT_EQ(response.rfind(c.expectStatus, 0), 0u) << c.request << "\n" << response;
    // A suffix check; the size guard keeps the subtraction from wrapping when the response is
    // shorter than the tail.
    EXPECT_TRUE(response.size() >= c.expectTail.size() &&
                response.compare(response.size() - c.expectTail.size(), c.expectTail.size(), c.expectTail) == 0)
        << c.request << "\n" << response;
  }
  const auto requests = m_server.GetRequests();
  // One record per request in arrival order, so index 1 is the first Range request and index 4 the
  // HEAD; raw holds the request bytes exactly as sent.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[1].raw, cases[1].request);
  EXPECT_EQ(requests[4].method, "HEAD");
}

// Pages and texts carry their media type, so that a browser shows them
// instead of saving them; the extension's letter case does not matter.
TEST_F(HttpServerTest, ServesPagesAndTextsWithTheirMediaType) {
  // In these cases only .html and .htm, in any letter case, and .txt get a text type. A name that
  // is just "html", an unknown extension and a file inside a folder named like a page all get
  // application/octet-stream.
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"news.html", "text/html"},     {"NEWS.HTM", "text/html"},       {"Changes.txt", "text/plain"},
      {"V1-V2.RTP", "application/octet-stream"}, {"html", "application/octet-stream"},
      {"dir.html/page", "application/octet-stream"},
  };
  // The folder must exist before dir.html/page can be written into it.
  std::filesystem::create_directories(m_root / "dir.html");
  for (const auto& c : cases) {
    std::ofstream(m_root / c.name, std::ios::binary) << "x";
    const std::string response = Get(std::string("GET /") + c.name + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_NE(response.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos)
        << c.name << "\n" << response;
  }
}

TEST_F(HttpServerTest, KeepsConnectionsOpenBetweenRequests) {
  RawClient client(m_server.GetPort());
  // No Connection header, so the connection stays open. ReadUntil stops at the blank line, which
  // ends a HEAD response, leaving the socket ready for the next request.
  client.Send("HEAD /file.bin HTTP/1.1\r\n\r\n");
  EXPECT_NE(client.ReadUntil("\r\n\r\n").find("Content-Length: 10"), std::string::npos);
  client.Send("GET /file.bin HTTP/1.1\r\nConnection: close\r\n\r\n");
  const std::string rest = client.Read();
  EXPECT_NE(rest.find("0123456789"), std::string::npos);
  const auto requests = m_server.GetRequests();
  ASSERT_EQ(requests.size(), 2u);
  // Equal connection numbers show that the second request came over the same socket.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
}

TEST_F(HttpServerTest, FaultRulesHitOnlyTheRequestsTheyName) {
  FaultRule_t cut;
  cut.fault = Fault::kCloseMidBody;
  cut.method = "GET";
  cut.path = "/file*";
  // after=3 cuts the body after three bytes, skip=1 lets the first matching request through, and
  // times=1 allows a single hit; /file* is a prefix pattern.
  cut.after = 3;
  cut.skip = 1;
  cut.times = 1;
  m_server.AddFault(cut);
  const std::string request = "GET /file.bin HTTP/1.1\r\nConnection: close\r\n\r\n";
  auto body = [](const std::string& a_sResponse) { return a_sResponse.substr(a_sResponse.find("\r\n\r\n") + 4); };
  // Trace: the first request is skipped, the second is cut after "012", the third passes because
  // times is used up, and the HEAD passes because the rule names GET.
  EXPECT_EQ(body(Get(request)), "0123456789");  // skipped
  EXPECT_EQ(body(Get(request)), "012");         // hit
  EXPECT_EQ(body(Get(request)), "0123456789");  // times used up
  EXPECT_EQ(Get("HEAD /file.bin HTTP/1.1\r\nConnection: close\r\n\r\n").find("HTTP/1.1 200"), 0u);

  // The reset rule below sets only its kind, and the request that follows is hit by it.
  m_server.ClearFaults();
  FaultRule_t reset;
  reset.fault = Fault::kResetBeforeHeader;
  m_server.AddFault(reset);
  RawClient client(m_server.GetPort());
  client.Send(request);
  EXPECT_EQ(client.Read(), "");
  // A reset before any header: no bytes arrive, and recv fails with ECONNRESET instead of
  // returning 0.
  EXPECT_EQ(client.m_error, ECONNRESET);
}

TEST_F(HttpServerTest, FaultsOfTheResponseItself) {
  struct Case {
    const char* name;
    FaultRule_t rule;
    std::string request;
    std::string response;  // from the status line on, without the Server and Content-Type lines
  } cases[] = {
      {"wrong-range:delta=-3", {}, "GET /file.bin HTTP/1.1\r\nRange: bytes=4-10\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 9\r\nAccept-Ranges: bytes\r\nContent-Range: bytes 1-9/10\r\n"
       "Connection: close\r\n\r\n123456789"},
      {"padded-body:delta=4", {}, "GET /file.bin HTTP/1.1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n0123456789pppp"},
      {"split-header:chunk=5,delay=1", {}, "GET /file.bin HTTP/1.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nAccept-Ranges: bytes\r\nConnection: close\r\n\r\n0123456789"},
  };
  // wrong-range with delta=-3 moves the start of the range 4-9 to 1, so nine bytes are sent with
  // Content-Range 1-9/10. padded-body with delta=4 appends "pppp" and raises Content-Length from
  // 10 to 14. split-header changes only how the bytes are written, so its response equals the
  // plain one.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // The case name is the fault spec itself. ParseFaultRule writes into c.rule, which is why the
    // loop takes the cases by non-const reference.
    ASSERT_TRUE(qx::httpd::ParseFaultRule(c.name, c.rule, error)) << error;
    m_server.ClearFaults();
    m_server.AddFault(c.rule);
    std::string response = Get(c.request);
    // Removes the Server and Content-Type lines, so the expected text need not repeat them.
    for (const char* line : {"Server: qxhttpd\r\n", "Content-Type: application/octet-stream\r\n"})
      response.erase(response.find(line), std::strlen(line));
    EXPECT_EQ(response, c.response);
  }

  // A split header comes in pieces: the first read finds only the first one.
  RawClient client(m_server.GetPort());
  FaultRule_t split = FaultRule_t::For(Fault::kSplitHeader);
  split.chunk = 5;
  // chunk=5 with a 100 ms delay makes the first write exactly "HTTP/" and leaves time before the
  // next one, so a single recv sees only that piece.
  split.delayMs = 100;
  m_server.ClearFaults();
  m_server.AddFault(split);
  client.Send("HEAD /file.bin HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.ReadOnce(), "HTTP/");
}

TEST_F(HttpServerTest, AccessLogShowsStatusAndBytesSentPerRequest) {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::string> lines;
  // The log line can arrive after the client has read its response, so lines are guarded by the
  // mutex and each case waits on the condition variable for its own line.
  m_server.SetAccessLog([&](const std::string& a_sLine) {
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(a_sLine);
    arrived.notify_all();
  });
  FaultRule_t cut = FaultRule_t::For(Fault::kCloseMidBody, "GET", "/cut.bin");
  cut.after = 3;
  m_server.AddFault(cut);
  m_server.AddFault(FaultRule_t::For(Fault::kCloseBeforeHeader, "GET", "/gone.bin"));
  std::ofstream(m_root / "cut.bin", std::ios::binary) << "0123456789";
  const struct {
    std::string requestLine;
    std::string status;  // as logged
    std::string fault;
  } cases[] = {
      {"GET /file.bin HTTP/1.1", "200", ""},
      {"GET /file.bin HTTP/1.1\r\nRange: bytes=4-", "206", ""},
      {"GET /file.bin HTTP/1.1\r\nRange: bytes=10-", "416", ""},
      {"HEAD /file.bin HTTP/1.1", "200", ""},
      {"GET /missing.bin HTTP/1.1", "404", ""},
      {"PUT /file.bin HTTP/1.1", "501", ""},
      {"GET /cut.bin HTTP/1.1", "200", "close-mid-body"},
      {"GET /gone.bin HTTP/1.1", "-", "close-before-header"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.requestLine);
    const std::string response = Get(c.requestLine + "\r\nConnection: close\r\n\r\n");
    const std::size_t headEnd = response.find("\r\n\r\n");
    // Body bytes counted from the response: everything after the blank line, or 0 when there is
    // none. The cut.bin case gives 3; gone.bin gives 0, which the log shows as "-".
    const std::size_t body = headEnd == std::string::npos ? 0 : response.size() - headEnd - 4;
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(5), [&] { return lines.size() > i; }));
    const std::string& line = lines[i];
    const std::string firstLine = c.requestLine.substr(0, c.requestLine.find('\r'));
    EXPECT_EQ(line.rfind("127.0.0.1 - - [", 0), 0u) << line;
    // The part after the timestamp: the quoted request line, the status, the body bytes or "-",
    // then "#" with the connection count so far, then the fault's name if one hit. Every case
    // opened its own connection, so the count is this request's number.
    const std::string expected = "] \"" + firstLine + "\" " + c.status + " " + (body ? std::to_string(body) : "-") +
                                 " #" + std::to_string(m_server.GetConnectionCount()) +
                                 (c.fault.empty() ? "" : " " + c.fault);
    EXPECT_EQ(line.substr(line.find("] ")), expected) << line;
  }
  // A request line is logged as one line, whatever it holds.
  Get("GET /a\"b\x01 HTTP/1.1\r\nConnection: close\r\n\r\n");
  std::unique_lock<std::mutex> guard(lock);
  ASSERT_TRUE(arrived.wait_for(guard, std::chrono::seconds(5), [&] { return lines.size() > std::size(cases); }));
  EXPECT_NE(lines.back().find("\"GET /a\\x22b\\x01 HTTP/1.1\" 404 "), std::string::npos) << lines.back();
}

// A stalled request is never answered. Stop, called from another thread after 100 ms, must end the
// connection so that Read returns with nothing.
TEST_F(HttpServerTest, StallEndsWhenTheServerStops) {
  FaultRule_t stall;
  stall.fault = Fault::kStall;
  m_server.AddFault(stall);
  RawClient client(m_server.GetPort());
  client.Send("GET /file.bin HTTP/1.1\r\n\r\n");
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_server.Stop();
  });
  EXPECT_EQ(client.Read(), "");
  stopper.join();
}

// The spec is KIND, optionally followed by a colon and comma-separated key=value pairs. The bad
// specs are refused with a message: an unknown kind, a key without a value, a non-number, an
// unknown key, and a number with a suffix.
TEST(HttpFaultSpec, ParsesTheProgramsFaultOption) {
  FaultRule_t rule;
  std::string error;
  ASSERT_TRUE(qx::httpd::ParseFaultRule("trickle:path=/p/*,chunk=100,delay=5,times=2", rule, error)) << error;
  EXPECT_EQ(rule.fault, Fault::kTrickle);
  EXPECT_EQ(rule.path, "/p/*");
  EXPECT_EQ(rule.chunk, 100);
  EXPECT_EQ(rule.delayMs, 5);
  EXPECT_EQ(rule.times, 2);
  for (const char* bad : {"explode", "404:times", "404:times=x", "404:colour=red", "trickle:chunk=5k"}) {
    EXPECT_FALSE(qx::httpd::ParseFaultRule(bad, rule, error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
