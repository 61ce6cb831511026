// A shell command run as a user types it, for tests of the built programs and
// scripts: the command line goes to /bin/sh as it stands (the caller adds
// "2>&1", "< /dev/null" or a "cd ... &&" where it wants them); the result is
// its exit status and what it wrote to standard output. Header-only; each call
// blocks until the command has ended.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace qx::test {

struct ShellResult_t {
  int status = -1;  // the exit status; -1 when it could not run or ended by a signal
  std::string out;  // standard output
};

inline ShellResult_t RunShell(const std::string& a_sCommand) {
  ShellResult_t result;
  std::FILE* pipe = ::popen(a_sCommand.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace qx::test
