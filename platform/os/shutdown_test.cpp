/*
 * Tests ExitWindowsEx only with replacement commands set through kRebootCommandVariable, so no
 * real restart is ever requested. Each case checks the result, the last error and whether the
 * recording command appended its line. The last two tests work as a pair: one starts this same
 * program in a child whose environment holds only a marker, and the child runs the other test to
 * prove the variable was set again before main and that the restart is refused.
 */
#include "platform/os/shutdown.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

extern char** environ;

namespace {

using qx::os::kRebootCommandVariable;
using qx::test::ReadFile;
using qx::test::TempDir;

// Sets the restart stand-in for one scope (nullopt: unset), then restores it.
class ScopedRebootCommand {
 public:
  // The old value is saved so the destructor can restore it, or unset the variable when there was
  // none.
  explicit ScopedRebootCommand(const std::optional<std::string>& a_value) {
    if (const char* old = std::getenv(kRebootCommandVariable)) m_old = old;
    a_value ? ::setenv(kRebootCommandVariable, a_value->c_str(), 1) : ::unsetenv(kRebootCommandVariable);
  }
  ~ScopedRebootCommand() {
    m_old ? ::setenv(kRebootCommandVariable, m_old->c_str(), 1) : ::unsetenv(kRebootCommandVariable);
  }

 private:
  std::optional<std::string> m_old;
};

TEST(ExitWindowsExTest, ARestartIsHandedToTheStandInAndItsAnswerReported) {
  TempDir dir;
  const std::string record = dir / "requests";
  // Split the Windows way, the quoted script stays one argument to "sh -c"; each accepted request
  // appends one "requested" line.
  const std::string recorder = "/bin/sh -c \"echo requested >> '" + record + "'\"";
  const struct {
    const char* name;
    std::string command;
    UINT flags;
    BOOL result;
    DWORD error;  // when it fails
    bool recorded;
  } cases[] = {
      {"accepted", recorder, EWX_REBOOT, TRUE, 0, true},
      {"accepted, forced", recorder, EWX_REBOOT | EWX_FORCE, TRUE, 0, true},
      {"refused by the system", "/bin/false", EWX_REBOOT, FALSE, ERROR_ACCESS_DENIED, false},
      {"refused: empty stand-in", "", EWX_REBOOT, FALSE, ERROR_ACCESS_DENIED, false},
      {"no such program", dir / "no-such-program", EWX_REBOOT, FALSE, ERROR_FILE_NOT_FOUND, false},
      {"a shutdown is not offered", recorder, EWX_SHUTDOWN, FALSE, ERROR_NOT_SUPPORTED, false},
      {"a log-off is not offered", recorder, EWX_LOGOFF, FALSE, ERROR_NOT_SUPPORTED, false},
      {"a power-off is not offered", recorder, EWX_POWEROFF, FALSE, ERROR_NOT_SUPPORTED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed before each case so that ReadFile shows only this case's request.
    std::filesystem::remove(record);
    ScopedRebootCommand command(c.command);
    // Cleared so that an error left by an earlier case cannot match.
    SetLastError(0);
    EXPECT_EQ(ExitWindowsEx(c.flags, 0), c.result);
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    // Refused or unsupported requests must never run the recorder, so the file stays empty.
    EXPECT_EQ(ReadFile(record), c.recorded ? "requested\n" : "");
  }
}

// Run in a child of the next test, started without the variable: the guard
// compiled into every test program has set it before main.
TEST(ExitWindowsExTest, RefusesInATestProgram) {
  // Holds in every run, because the guard sets the variable before main.
  ASSERT_NE(std::getenv(kRebootCommandVariable), nullptr);
  // Only the child started by the next test asks for a restart; in a plain run this test just
  // checks the variable.
  if (std::getenv("QX_REBOOT_GUARD_CHILD")) {
    EXPECT_EQ(ExitWindowsEx(EWX_REBOOT, 0), FALSE);
  }
}

TEST(ExitWindowsExTest, EveryTestProgramRefusesRestartsEvenWithoutTheVariable) {
  ScopedRebootCommand unset(std::nullopt);
  std::string filter = "--gtest_filter=ExitWindowsExTest.RefusesInATestProgram";
  std::string marker = "QX_REBOOT_GUARD_CHILD=1";
  // Linux's path to the running program, so the child is this same test binary.
  char program[] = "/proc/self/exe";
  char* argv[] = {program, filter.data(), nullptr};
  // The child's environment holds only the marker, so any reboot variable it sees was set inside
  // the program itself.
  char* envp[] = {marker.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program, &quiet, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The child's gtest exit status is 0 only when its own check passed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's own check failed";
}

}  // namespace
