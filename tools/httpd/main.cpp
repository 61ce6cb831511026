// qxhttpd: serves a folder over HTTP/1.1 (GET, HEAD, Range) until it is
// interrupted, optionally with injected faults. For the demo and for trying
// the patcher against a misbehaving server by hand.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/version.h"
#include "tools/httpd/http_server.h"

namespace {

// Written only by the signal handler; volatile sig_atomic_t lets the main loop read it without
// undefined behaviour.
volatile std::sig_atomic_t g_stop = 0;

// The handler only sets the flag; all shutdown work happens in main after pause returns.
void OnSignal(int) { g_stop = 1; }

void PrintUsage(std::FILE* out) {
  std::fputs(
      "usage: qxhttpd --root DIR [--port N] [--bind ADDRESS] [--fault SPEC]... [--no-keep-alive] [--quiet]\n"
      "\n"
      "Serves the files below DIR to GET and HEAD requests (with Range) on ADDRESS:N\n"
      "(default 127.0.0.1:8080; port 0 picks a free port) until interrupted. Each request\n"
      "is logged on standard output once answered, in the common log format of web\n"
      "servers (status and body bytes sent; \"-\" for none), then the connection's number\n"
      "and the fault that hit it:\n"
      "  127.0.0.1 - - [03/Jun/2024:10:00:00 +0000] \"GET /map HTTP/1.1\" 200 42 #1\n"
      "\n"
      "  --fault KIND[:key=value,...]   answer matching requests with a fault; may be repeated,\n"
      "                                 the first matching rule wins. KIND is one of\n"
      "        close-before-header reset-before-header stall close-mid-body reset-mid-body\n"
      "        stall-mid-body 404 500 302 ignore-range wrong-length trickle long-header\n"
      "        split-header wrong-range padded-body\n"
      "      keys: method=GET|HEAD  path=/exact or /prefix*  skip=N  times=N  after=BYTES\n"
      "            delta=BYTES  chunk=BYTES  delay=MS  size=BYTES  location=URL\n"
      "      e.g. --fault close-mid-body:path=/patch/*,after=4096,times=1\n"
      "  --no-keep-alive                close the connection after every response\n"
      "  --quiet                        print no access log\n"
      "  --help                         this text\n"
      "  --version                      the build's version\n",
      out);
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string bind = "127.0.0.1";
  int port = 8080;
  bool keepAlive = true;
  bool quiet = false;
  std::vector<qx::httpd::FaultRule_t> faults;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument as this option's value and advances i. A missing value ends the
    // program with status 2 from inside the lambda.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "qxhttpd: %s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("%s\n", qx::VersionLine("qxhttpd").c_str());
      return 0;
    } else if (arg == "--root") {
      root = value();
    } else if (arg == "--port") {
      const std::string text = value();
      char* end = nullptr;
      const long number = std::strtol(text.c_str(), &end, 10);
      // The whole text must be decimal digits (end reaches the terminator) within 0..65535, so "",
      // "80x" and "70000" are refused; 0 is allowed.
      if (text.empty() || *end || number < 0 || number > 65535) {
        std::fprintf(stderr, "qxhttpd: bad port '%s'\n", text.c_str());
        return 2;
      }
      port = static_cast<int>(number);
    } else if (arg == "--bind") {
      bind = value();
    } else if (arg == "--fault") {
      qx::httpd::FaultRule_t rule;
      std::string error;
      // Rules are kept in command-line order and added in that order below, which matters because
      // the first matching rule wins.
      if (!qx::httpd::ParseFaultRule(value(), rule, error)) {
        std::fprintf(stderr, "qxhttpd: --fault: %s\n", error.c_str());
        return 2;
      }
      faults.push_back(rule);
    } else if (arg == "--no-keep-alive") {
      keepAlive = false;
    } else if (arg == "--quiet") {
      quiet = true;
    } else {
      std::fprintf(stderr, "qxhttpd: unknown argument '%s'\n\n", arg.c_str());
      PrintUsage(stderr);
      return 2;
    }
  }
  struct stat st {};
  // The root must exist and be a folder before the server is built; a failed stat counts as "not a
  // folder".
  if (root.empty() || ::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "qxhttpd: --root must name a folder\n\n");
    PrintUsage(stderr);
    return 2;
  }

  qx::httpd::HttpServer_c server(root);
  // Rules, keep-alive and the log are configured before Start, ahead of any connection.
  for (auto& rule : faults) server.AddFault(rule);
  server.SetKeepAlive(keepAlive);
  if (!quiet) {
    server.SetAccessLog([](const std::string& a_sLine) {
      std::printf("%s\n", a_sLine.c_str());
      // Flushed per line, so output redirected to a file or pipe shows each request as soon as it
      // is answered.
      std::fflush(stdout);
    });
  }
  std::string error;
  if (!server.Start(port, bind, &error)) {
    std::fprintf(stderr, "qxhttpd: cannot listen on %s:%d: %s\n", bind.c_str(), port, error.c_str());
    return 1;
  }
  // The handlers go in only after Start succeeded; until then SIGINT still has its default action
  // and ends the program.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("qxhttpd: serving %s at http://%s:%d/\n", root.c_str(), bind.c_str(), server.GetPort());
  std::fflush(stdout);
  while (!g_stop) ::pause();
  // Stop runs here on the main thread, outside the signal handler.
  server.Stop();
  return 0;
}
