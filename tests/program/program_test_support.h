// Support for the tests of the patcher program: the built QuorvexPatcher.exe
// run as a process with an exact command line in a test installation, what
// it showed (the transcript file) and what the test launcher recorded.
//
// A test makes a TestInstallation (tests/support/test_installation.h): its
// folder is the working folder and its per-user data folder (through
// XDG_DATA_HOME) is where the program logs. PatcherProcess_c then starts
// the program the way CreateProcessA starts it (the command line split the
// Windows way, and handed over word for word), with the installation as its
// working folder, the environment of the test without any QX_ variables
// (except the restart stand-in of platform/os/shutdown.h) or DISPLAY, plus a
// transcript file, a registry store of its own and the variables the test
// adds (which replace inherited ones and these of the same name); its output
// goes to a file.
//
// The test launcher (tests/support/test_launcher.h) stands in for "Quorvex.exe".
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/command_line.h"
#include "platform/os/shutdown.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_launcher.h"
#include "tests/support/test_files.h"

extern char** environ;

namespace qx::test {

namespace fs = std::filesystem;

// One line of a transcript file: its kind ("caption", "status", "box", ...)
// and its fields, unescaped.
struct TranscriptLine_t {
  std::string kind;
  std::vector<std::string> fields;
};

inline std::vector<TranscriptLine_t> ReadTranscript(const fs::path& a_file) {
  std::vector<TranscriptLine_t> lines;
  std::istringstream in(ReadFile(a_file));
  for (std::string line; std::getline(in, line);) {
    TranscriptLine_t entry;
    std::string field;
    bool first = true;
    for (std::size_t i = 0; i <= line.size(); ++i) {
      if (i == line.size() || line[i] == '\t') {
        if (first) {
          entry.kind = field;
        } else {
          entry.fields.push_back(field);
        }
        first = false;
        field.clear();
      } else if (line[i] == '\\' && i + 1 < line.size()) {
        const char next = line[++i];
        field += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
      } else {
        field += line[i];
      }
    }
    lines.push_back(entry);
  }
  return lines;
}

// The fields of every line of one kind: for "box" lines buttons, icon, text,
// answer, source.
inline std::vector<std::vector<std::string>> TranscriptOf(const fs::path& a_file, const std::string& a_sKind) {
  std::vector<std::vector<std::string>> out;
  for (const auto& line : ReadTranscript(a_file)) {
    if (line.kind == a_sKind) out.push_back(line.fields);
  }
  return out;
}

inline std::vector<std::string> BoxTextsOf(const fs::path& a_file) {
  std::vector<std::string> texts;
  for (const auto& box : TranscriptOf(a_file, "box")) texts.push_back(box.size() > 2 ? box[2] : "");
  return texts;
}

class PatcherProcess_c {
 public:
  // `a_sFolder` is the working folder; the files of the run lie in a folder of their own.
  explicit PatcherProcess_c(std::string a_sFolder) : m_sFolder(std::move(a_sFolder)) {}
  ~PatcherProcess_c() { Stop(); }
  PatcherProcess_c(const PatcherProcess_c&) = delete;
  PatcherProcess_c& operator=(const PatcherProcess_c&) = delete;

  // Starts `a_sProgram` (default: the built patcher) with the command line
  // `a_sCommandLine` and the extra "NAME=value" variables (which replace the
  // defaults of the same name). False when it could not be started.
  bool Start(const std::string& a_sCommandLine, const std::vector<std::string>& a_variables = {},
             const std::string& a_sProgram = QX_PATCHER_EXE) {
    Stop();
    std::vector<std::string> env;
    const auto given = [&](const std::string& a_sEntry) {
      const std::string name = a_sEntry.substr(0, a_sEntry.find('=') + 1);
      return std::any_of(a_variables.begin(), a_variables.end(),
                         [&](const std::string& a_sVariable) { return a_sVariable.rfind(name, 0) == 0; });
    };
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      // The restart stand-in always goes along.
      const bool keep = entry.rfind(std::string(os::kRebootCommandVariable) + "=", 0) == 0 ||
                        (entry.rfind("QX_", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0);
      if (keep && !given(entry)) env.push_back(entry);
    }
    for (const std::string& entry : {std::string(os::kCommandLineVariable) + "=" + a_sCommandLine,
                                     "QX_TRANSCRIPT=" + Transcript().string(),
                                     "QX_REGISTRY_FILE=" + (m_files.path() / "registry.reg").string()}) {
      if (!given(entry)) env.push_back(entry);
    }
    env.insert(env.end(), a_variables.begin(), a_variables.end());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = os::SplitWindowsCommandLine(a_sCommandLine);
    if (args.empty()) args.push_back(a_sProgram);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, m_sFolder.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, Output().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawn(&m_pid, a_sProgram.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) m_pid = -1;
    return spawned == 0;
  }

  // Waits for the end, calling `a_fnMeanwhile` (if any) every 10 ms; the
  // exit status, or -1 when it had to be stopped after `a_timeout` (or
  // ended by a signal).
  int Wait(std::chrono::seconds a_timeout = std::chrono::seconds(90),
           const std::function<void()>& a_fnMeanwhile = nullptr) {
    if (m_pid <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + a_timeout;
    int status = 0;
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        Stop();
        return -1;
      }
      if (a_fnMeanwhile) a_fnMeanwhile();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Start and Wait.
  int Run(const std::string& a_sCommandLine, const std::vector<std::string>& a_variables = {}) {
    return Start(a_sCommandLine, a_variables) ? Wait() : -1;
  }

  // Ends the program at once (SIGKILL), as a crash or a power cut would.
  void Kill() { Stop(); }
  pid_t Pid() const { return m_pid; }
  // Whether the program has ended (it is then collected).
  bool HasEnded() {
    if (m_pid <= 0) return true;
    if (::waitpid(m_pid, nullptr, WNOHANG) == 0) return false;
    m_pid = -1;
    return true;
  }

  fs::path Transcript() const { return m_files.path() / "transcript.txt"; }
  fs::path Output() const { return m_files.path() / "output.txt"; }
  std::string OutputText() const { return ReadFile(Output()); }
  std::vector<std::string> BoxTexts() const { return BoxTextsOf(Transcript()); }
  fs::path RegistryStore() const { return m_files.path() / "registry.reg"; }

 private:
  void Stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
  }

  std::string m_sFolder;
  TempDir m_files;
  pid_t m_pid = -1;
};

}  // namespace qx::test
