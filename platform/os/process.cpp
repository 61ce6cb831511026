/*
 * Runs programs on a POSIX system behind Windows-style calls. CreateProcessA, _spawnv and
 * ShellExecuteA look up the program, and Spawn starts it with posix_spawn, wrapping each child in
 * a ProcessObject that is registered as a waitable handle. A watcher, normally a detached thread,
 * collects each child with waitpid and stores its exit code; GetExitCodeProcess reads that code
 * and TerminateProcess can replace it. Failures come back as Windows error numbers through
 * SetLastError, errno or shell error codes. Spawn drops any inherited kCommandLineVariable and
 * passes the child's exact line when one is given.
 */
#include "platform/os/process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/file_ops.h"
#include "platform/fs/handle.h"
#include "platform/fs/path.h"
#include "platform/fs/win_error.h"
#include "platform/os/command_line.h"
#include "platform/os/waitable.h"

extern char** environ;

namespace {

// The object becomes signalled once the child is collected. The watcher thread writes the fields
// and callers read them, so every access holds m_mutex.
class ProcessObject : public qx::os::WaitableObject {
 public:
  explicit ProcessObject(pid_t pid) : m_pid(pid) {}
  pid_t Pid() const { return m_pid; }

  void Exited(DWORD code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A code given to Terminate wins over the one from waitpid, so the caller sees the code it
    // asked for rather than 128 plus the signal number.
    m_exitCode = m_terminated ? m_terminateCode : code;
    m_finished = true;
    NotifyLocked();
  }
  DWORD ExitCode() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_finished ? m_exitCode : STILL_ACTIVE;
  }
  bool Terminate(UINT code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A finished process counts as terminated. ESRCH (the process is gone but not yet collected)
    // also counts as success, and the requested code still applies when the watcher reports.
    if (m_finished) return true;
    m_terminated = true;
    m_terminateCode = code;
    return ::kill(m_pid, SIGKILL) == 0 || errno == ESRCH;
  }

 private:
  bool IsSignalledLocked() const override { return m_finished; }
  const pid_t m_pid;
  bool m_finished = false;
  bool m_terminated = false;
  DWORD m_terminateCode = 0;
  DWORD m_exitCode = 0;
};

// Collects the process when it ends and records its exit code.
void Watch(const std::shared_ptr<ProcessObject>& process) {
  auto collect = [process] {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(process->Pid(), &status, 0);
    } while (got < 0 && errno == EINTR);
    // The code is -1 when waitpid fails. A normal exit gives its status; a signal gives 128 plus
    // its number, for example 137 for SIGKILL.
    DWORD code = static_cast<DWORD>(-1);
    if (got >= 0 && WIFEXITED(status)) code = static_cast<DWORD>(WEXITSTATUS(status));
    if (got >= 0 && WIFSIGNALED(status)) code = static_cast<DWORD>(128 + WTERMSIG(status));
    process->Exited(code);
  };
  try {
    // The lambda holds its own shared_ptr, so the object lives until the child is collected, even
    // after every handle is closed.
    std::thread(collect).detach();
  } catch (...) {
    collect();  // no thread to spare: wait here rather than leave the process uncollected
  }
}

bool Exists(const std::string& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

bool IsFolder(const std::string& path) {
  struct stat st;
  return Exists(path, st) && S_ISDIR(st.st_mode);
}

bool HasExtension(std::string_view path) { return qx::fs::FileNamePart(path).find('.') != std::string_view::npos; }

std::string Absolute(const std::string& path) {
  char buffer[4096];
  return _fullpath(buffer, path.c_str(), sizeof buffer) ? std::string(buffer) : path;
}

// Checks that `path` is a program to run; 0 or a Windows error number.
DWORD CheckProgram(const std::string& path) {
  struct stat st;
  // A missing or unreachable path returns the errno mapped to a Windows number. A folder, or a
  // file without execute permission, returns ERROR_ACCESS_DENIED.
  if (!Exists(path, st)) return qx::fs::WinErrorFromErrno(errno, path);
  if (S_ISDIR(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return ERROR_ACCESS_DENIED;
  return ERROR_SUCCESS;
}

// Finds a program as described in the header: 0 and its absolute path, or a
// Windows error number.
DWORD FindProgram(std::string_view name, bool searchPath, std::string& found) {
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  std::vector<std::string> candidates;
  auto add = [&](const std::string& path) {
    candidates.push_back(path);
    if (!HasExtension(path)) candidates.push_back(path + ".exe");
  };
  bool bare = name.find_first_of("/\\") == std::string_view::npos;
  // The name is tried first against the working folder, case-corrected by ResolvePath, and then,
  // for a bare name only, in each PATH folder. A candidate whose file name has no dot is also
  // tried with ".exe".
  add(qx::fs::ResolvePath(name));
  if (bare && searchPath) {
    const char* pathVariable = std::getenv("PATH");
    std::string list = pathVariable ? pathVariable : "";
    size_t start = 0;
    // The `<=` lets an empty last entry be read. Empty entries are skipped rather than taken as
    // the working folder.
    while (start <= list.size()) {
      size_t end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      std::string folder = list.substr(start, end - start);
      if (!folder.empty()) add(folder + "/" + std::string(name));
      start = end + 1;
    }
  }
  struct stat st;
  for (const std::string& candidate : candidates) {
    if (!Exists(candidate, st)) continue;
    // The first existing candidate decides: if it cannot be run, the search ends with its error
    // and later candidates are not tried.
    DWORD error = CheckProgram(candidate);
    if (error != ERROR_SUCCESS) return error;
    found = Absolute(candidate);
    return ERROR_SUCCESS;
  }
  // When nothing is found, a bare name gives ERROR_FILE_NOT_FOUND, and a name with a folder gives
  // the mapping of ENOENT for its first candidate.
  return bare ? ERROR_FILE_NOT_FOUND : qx::fs::WinErrorFromErrno(ENOENT, candidates.front());
}

// Starts `program` (absolute) with `argv`; 0 and the process, or a Windows
// error number. `environment` null: this process's environment. The child's
// command line word for word goes with it when `commandLine` is given; a copy
// this process inherited is never passed on.
DWORD Spawn(const std::string& program, const std::vector<std::string>& argv,
            const std::vector<std::string>* environment, const std::string& folder, bool inheritHandles,
            std::shared_ptr<ProcessObject>& process, const char* commandLine = nullptr) {
  // A working folder that is missing, or is not a folder, is rejected before anything is started.
  if (!folder.empty() && !IsFolder(folder)) return ERROR_DIRECTORY;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const std::string variable = std::string(qx::os::kCommandLineVariable) + "=";
  const std::string given = commandLine ? variable + commandLine : std::string();
  std::vector<char*> env;
  // Any kCommandLineVariable entry is dropped, whether it comes from the given environment or from
  // this process's own, so only the line given for this child reaches it.
  auto add = [&](const char* entry) {
    if (std::strncmp(entry, variable.c_str(), variable.size()) != 0) env.push_back(const_cast<char*>(entry));
  };
  if (environment) {
    for (const std::string& entry : *environment) add(entry.c_str());
  } else {
    for (char** entry = environ; *entry; ++entry) add(*entry);
  }
  if (commandLine) env.push_back(const_cast<char*>(given.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  // Without handle inheritance, the child closes every descriptor from 3 up, keeping stdin, stdout
  // and stderr.
  if (!inheritHandles) ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  // The new program starts with default signal handling, whatever this process does.
  sigset_t all;
  sigfillset(&all);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  // argv goes to the child unchanged, so argv[0] stays what the caller gave while `program` is the
  // file actually run.
  int err = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), env.data());
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return err == ENOEXEC ? ERROR_BAD_EXE_FORMAT : qx::fs::WinErrorFromErrno(err, program);
  process = std::make_shared<ProcessObject>(pid);
  Watch(process);
  return ERROR_SUCCESS;
}

// The block is a series of NUL-terminated strings ended by an empty one; reading stops at that
// empty string.
std::vector<std::string> ParseEnvironmentBlock(const char* block) {
  std::vector<std::string> entries;
  while (*block) {
    entries.emplace_back(block);
    block += entries.back().size() + 1;
  }
  return entries;
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

}  // namespace

BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, void* /*processAttributes*/,
                    void* /*threadAttributes*/, BOOL inheritHandles, DWORD /*creationFlags*/, void* environment,
                    LPCSTR currentDirectory, STARTUPINFOA* /*startupInfo*/,
                    PROCESS_INFORMATION* processInformation) {
  // A null command line splits as empty, and argv[0] stays the line's first word even when
  // applicationName names the program.
  std::vector<std::string> argv = qx::os::SplitWindowsCommandLine(commandLine ? commandLine : "");
  std::string name = applicationName ? applicationName : argv.empty() ? std::string() : argv[0];
  if (name.empty()) return Fail(ERROR_INVALID_PARAMETER);
  if (argv.empty()) argv.push_back(name);

  std::string program;
  // PATH is searched only when the program comes from the command line, not from applicationName.
  DWORD error = FindProgram(name, !applicationName, program);
  if (error != ERROR_SUCCESS) return Fail(error);
  std::string folder = currentDirectory && *currentDirectory ? qx::fs::ResolvePath(currentDirectory) : "";
  std::vector<std::string> environmentEntries;
  if (environment) environmentEntries = ParseEnvironmentBlock(static_cast<const char*>(environment));

  std::shared_ptr<ProcessObject> process;
  error = Spawn(program, argv, environment ? &environmentEntries : nullptr, folder, inheritHandles, process,
                commandLine ? commandLine : "");
  if (error != ERROR_SUCCESS) return Fail(error);
  if (processInformation) {
    // The process and thread handles are two registrations of the same object, and the pid serves
    // as both ids.
    processInformation->hProcess = qx::RegisterHandle(process);
    processInformation->hThread = qx::RegisterHandle(process);
    processInformation->dwProcessId = static_cast<DWORD>(process->Pid());
    processInformation->dwThreadId = static_cast<DWORD>(process->Pid());
  }
  return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exitCode) {
  auto object = qx::LookUpHandleAs<ProcessObject>(process);
  if (!object) return FALSE;
  if (!exitCode) return Fail(ERROR_INVALID_PARAMETER);
  *exitCode = object->ExitCode();
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  auto object = qx::LookUpHandleAs<ProcessObject>(process);
  if (!object) return FALSE;
  // The call fails only when kill fails for a reason other than the process being gone already.
  if (!object->Terminate(exitCode)) return Fail(ERROR_ACCESS_DENIED);
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  auto object = qx::LookUpHandleAs<ProcessObject>(process);
  return object ? static_cast<DWORD>(object->Pid()) : 0;
}

std::intptr_t _spawnv(int mode, const char* cmdName, const char* const* argv) {
  // Only P_WAIT and P_NOWAIT are accepted, and a name and argv[0] are required; anything else sets
  // EINVAL. The program is not searched for in PATH.
  if (!cmdName || !*cmdName || !argv || !argv[0] || (mode != P_WAIT && mode != P_NOWAIT)) {
    errno = EINVAL;
    return -1;
  }
  std::string program;
  DWORD error = FindProgram(cmdName, false, program);
  std::vector<std::string> args;
  for (const char* const* arg = argv; *arg; ++arg) args.emplace_back(*arg);
  std::shared_ptr<ProcessObject> process;
  if (error == ERROR_SUCCESS) error = Spawn(program, args, nullptr, "", false, process);
  if (error != ERROR_SUCCESS) {
    // The mapping back to errno is coarse: every error except access denied and bad format becomes
    // ENOENT.
    errno = error == ERROR_ACCESS_DENIED ? EACCES : error == ERROR_BAD_EXE_FORMAT ? ENOEXEC : ENOENT;
    return -1;
  }
  if (mode == P_WAIT) {
    // P_WAIT returns the exit code; P_NOWAIT returns a registered process handle as an integer.
    process->Wait(INFINITE);
    return static_cast<std::intptr_t>(process->ExitCode());
  }
  return reinterpret_cast<std::intptr_t>(qx::RegisterHandle(process));
}

namespace {

bool LooksLikeAddress(std::string_view target) {
  size_t colon = target.find(':');
  if (colon == std::string_view::npos || colon < 2) return false;  // "C:\..." is a path
  for (size_t i = 0; i < colon; ++i) {
    char c = target[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

HINSTANCE Result(int code) { return reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(code)); }

int ShellError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND: return SE_ERR_FNF;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY: return SE_ERR_PNF;
    case ERROR_ACCESS_DENIED: return SE_ERR_ACCESSDENIED;
    case ERROR_NOT_ENOUGH_MEMORY: return SE_ERR_OOM;
    default: return SE_ERR_NOASSOC;
  }
}

// Hands `target` to the desktop's opener.
HINSTANCE OpenWithDesktop(const std::string& target, const std::string& folder) {
  std::string opener;
  if (FindProgram("xdg-open", true, opener) != ERROR_SUCCESS) return Result(SE_ERR_NOASSOC);
  std::shared_ptr<ProcessObject> process;
  // The opener is started but not waited for, so success only means it started. Success is
  // returned as a value above 32, as ShellExecute callers expect.
  DWORD error = Spawn(opener, {"xdg-open", target}, nullptr, folder, false, process);
  return error == ERROR_SUCCESS ? Result(42) : Result(ShellError(error));
}

}  // namespace

HINSTANCE ShellExecuteA(HWND /*owner*/, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        int /*showCommand*/) {
  // Only "open" in any letter case, or no operation at all, is accepted.
  if (operation && *operation && !qx::fs::NamesEqual(operation, "open")) return Result(SE_ERR_NOASSOC);
  if (!file || !*file) return Result(SE_ERR_FNF);
  std::string folder = directory && *directory ? qx::fs::ResolvePath(directory) : "";
  if (!folder.empty() && !IsFolder(folder)) return Result(SE_ERR_PNF);
  std::string target = file;
  if (LooksLikeAddress(target)) return OpenWithDesktop(target, folder);

  // A relative name: in the given folder first, then in the working folder.
  std::vector<std::string> candidates;
  // After backslashes turn into slashes, relative means not starting with '/', so "C:\x" counts as
  // relative.
  bool relative = qx::fs::ToSlashes(target)[0] != '/';
  if (relative && !folder.empty()) candidates.push_back(qx::fs::ResolvePath(folder + "/" + target));
  candidates.push_back(qx::fs::ResolvePath(target));
  std::string found;
  for (const std::string& candidate : candidates) {
    struct stat st;
    if (Exists(candidate, st)) {
      found = candidate;
    } else if (!HasExtension(candidate) && Exists(candidate + ".exe", st)) {
      found = candidate + ".exe";
    }
    if (!found.empty()) break;
  }
  if (found.empty()) return Result(ShellError(qx::fs::WinErrorFromErrno(ENOENT, candidates.back())));
  found = Absolute(found);

  struct stat st;
  // Anything that is not an executable file, such as a folder or a document without execute
  // permission, goes to the desktop opener instead of being run.
  if (!Exists(found, st) || S_ISDIR(st.st_mode) || ::access(found.c_str(), X_OK) != 0) {
    return OpenWithDesktop(found, folder);
  }
  // The leading word is split off as the program name and then replaced by the found path. This
  // way the parameters are split by the argument rules, not the program-name rules.
  std::vector<std::string> argv = qx::os::SplitWindowsCommandLine(std::string("x ") + (parameters ? parameters : ""));
  argv[0] = found;
  std::shared_ptr<ProcessObject> process;
  DWORD error = Spawn(found, argv, nullptr, folder, false, process);
  return error == ERROR_SUCCESS ? Result(42) : Result(ShellError(error));
}
