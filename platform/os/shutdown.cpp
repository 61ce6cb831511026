/*
 * Offers only a restart through ExitWindowsEx: once EWX_FORCE and EWX_FORCEIFHUNG are masked off,
 * the flags must equal EWX_REBOOT exactly. Then either the split value of kRebootCommandVariable
 * or "systemctl reboot" runs along PATH through RunAndWait, and its exit status maps to TRUE or to
 * a last error.
 */
#include "platform/os/shutdown.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs/win_error.h"
#include "platform/os/command_line.h"

extern char** environ;

namespace {

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// Runs the program of `argv` (looked up along PATH when it names no folder)
// and waits for it; its exit status, or -1 with the last error set.
int RunAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (err != 0) {
    SetLastError(qx::fs::WinErrorFromErrno(err));
    return -1;
  }
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return -1;
  }
  // A signal gives 128 plus its number (SIGKILL, 9, gives 137); any other status gives 128.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

BOOL ExitWindowsEx(UINT flags, DWORD /*reason*/) {
  // EWX_REBOOT | EWX_FORCE passes; EWX_SHUTDOWN, or EWX_REBOOT | EWX_POWEROFF (0x0A), fails.
  if ((flags & ~(EWX_FORCE | EWX_FORCEIFHUNG)) != EWX_REBOOT) return Fail(ERROR_NOT_SUPPORTED);
  std::vector<std::string> command{"systemctl", "reboot"};
  if (const char* replacement = std::getenv(qx::os::kRebootCommandVariable)) {
    command = qx::os::SplitWindowsCommandLine(replacement);
    // An empty or blank value splits to nothing, so the restart is refused before anything runs.
    if (command.empty() || command[0].empty()) return Fail(ERROR_ACCESS_DENIED);
  }
  const int status = RunAndWait(command);
  if (status < 0) return FALSE;
  if (status != 0) return Fail(ERROR_ACCESS_DENIED);
  return TRUE;
}
