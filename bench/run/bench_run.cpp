// The main-job benchmark's stopwatch (bench/run_run.sh runs it):
//
//   qx_bench_run --in FOLDER --transcript FILE --until TEXT [--output FILE]
//                [--timeout SECONDS] PROGRAM [ARGUMENT...]
//
// starts PROGRAM (argv[0]: its file name) in FOLDER with the environment it
// was given, stdin from /dev/null, its output to the --output file (default:
// /dev/null), and watches FILE, the transcript the
// program writes (QX_TRANSCRIPT), for a status line that reads TEXT. It prints
//
//   seconds S        from the start to that status line ("none" if it never came)
//   last-status T    the last status line seen
//   exit N           the program's exit status (-1: killed by a signal or
//                    stopped at the time-out)
//   peak-rss-kib K   the program's peak resident memory, from wait4
//
// and exits 0 when the status line came and the program ended by itself, 1
// otherwise, 2 for a wrong command line. The transcript is polled every 2 ms,
// from where it was last read, so the watching costs next to nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int Usage() {
  std::fputs("usage: qx_bench_run --in FOLDER --transcript FILE --until TEXT [--output FILE] [--timeout SECONDS]\n"
             "                    PROGRAM [ARGUMENT...]\n",
             stderr);
  return 2;
}

// Reads what was added to a file since the last call, line by line.
class FileTail_c {
 public:
  explicit FileTail_c(std::string a_sPath) : m_sPath(std::move(a_sPath)) {}
  // Calls `a_fnLine` for every complete new line.
  template <typename Fn>
  void Poll(Fn a_fnLine) {
    const int fd = ::open(m_sPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    for (ssize_t n; (n = ::pread(fd, buffer, sizeof buffer, m_nOffset)) > 0;) {
      m_nOffset += n;
      m_sPartial.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    for (std::size_t end; (end = m_sPartial.find('\n')) != std::string::npos;) {
      a_fnLine(m_sPartial.substr(0, end));
      m_sPartial.erase(0, end + 1);
    }
  }

 private:
  std::string m_sPath;
  off_t m_nOffset = 0;
  std::string m_sPartial;
};

}  // namespace

int main(int argc, char** argv) {
  std::string folder, transcript, until, output = "/dev/null";
  double timeout = 900;
  int i = 1;
  for (; i + 1 < argc && std::strncmp(argv[i], "--", 2) == 0; i += 2) {
    const std::string option = argv[i];
    if (option == "--in") {
      folder = argv[i + 1];
    } else if (option == "--transcript") {
      transcript = argv[i + 1];
    } else if (option == "--until") {
      until = argv[i + 1];
    } else if (option == "--output") {
      output = argv[i + 1];
    } else if (option == "--timeout") {
      timeout = std::atof(argv[i + 1]);
    } else {
      return Usage();
    }
  }
  if (i >= argc || folder.empty() || transcript.empty() || until.empty() || timeout <= 0) return Usage();
  std::vector<char*> args(argv + i, argv + argc);
  const std::string program = args[0];
  const char* slash = std::strrchr(args[0], '/');
  if (slash) args[0] = const_cast<char*>(slash + 1);
  args.push_back(nullptr);
  ::unlink(transcript.c_str());

  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("qx_bench_run: fork");
    return 1;
  }
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 ||
        ::chdir(folder.c_str()) != 0)
      _exit(127);
    ::execv(program.c_str(), args.data());
    _exit(127);
  }

  FileTail_c tail(transcript);
  double reached = -1;
  std::string lastStatus;
  auto onLine = [&](const std::string& line) {
    if (line.rfind("status\t", 0) != 0) return;
    lastStatus = line.substr(7);
    if (reached < 0 && lastStatus == until) reached = std::chrono::duration<double>(Clock::now() - start).count();
  };
  int status = 0;
  struct rusage usage {};
  bool stopped = false;
  for (;;) {
    const pid_t done = ::wait4(pid, &status, WNOHANG, &usage);
    tail.Poll(onLine);
    if (done == pid) break;
    if (std::chrono::duration<double>(Clock::now() - start).count() > timeout && !stopped) {
      ::kill(pid, SIGKILL);
      stopped = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int exitStatus = !stopped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (reached >= 0) {
    std::printf("seconds %.3f\n", reached);
  } else {
    std::printf("seconds none\n");
  }
  std::printf("last-status %s\nexit %d\npeak-rss-kib %ld\n", lastStatus.c_str(), exitStatus, usage.ru_maxrss);
  return reached >= 0 && exitStatus >= 0 ? 0 : 1;
}
