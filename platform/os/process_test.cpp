/*
 * Tests for platform/os/process.h, run against a test child program that the tests steer through
 * QX_CHILD_* environment variables. QX_CHILD_REPORT names a file where the child writes its
 * working folder, its command line and its arguments, separated by zero bytes, and ReadReport
 * parses them back. Each test starts the child through CreateProcessA, _spawnv or ShellExecuteA,
 * waits on a handle or polls for the report, and then compares what the child saw with what was
 * sent. ScopedEnv and ScopedWorkingFolder change state for the whole process and restore it when
 * destroyed, so they must outlive every start that relies on them.
 */
#include "platform/os/process.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/os/command_line.h"
#include "platform/os/waitable.h"
#include "tests/support/temp_dir.h"

namespace {

using Args = std::vector<std::string>;

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The earlier value is saved before the change, so the destructor can tell "was unset" (empty
  // optional) apart from "was set to an empty string".
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  // The name is kept only as a pointer, so the string passed in must outlive this object.
  const char* name_;
  std::optional<std::string> old_;
};

// Changes the working folder of the whole process for one scope; if the constructor throws because
// the folder is missing, nothing was changed and nothing is restored.
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::filesystem::path& folder) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() { std::filesystem::current_path(saved_); }

 private:
  std::filesystem::path saved_;
};

// What the test child wrote: its working folder, its rebuilt command line, its argv.
struct Report {
  std::string cwd;
  std::string commandLine;
  Args argv;
};

// Example: "a\0b\0c\0" gives cwd "a", commandLine "b" and argv {"c"}. With fewer than two fields,
// such as a missing file, the Report stays empty, so a child that never ran shows up as a failed
// comparison.
Report ReadReport(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    fields.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  Report report;
  if (fields.size() >= 2) {
    report.cwd = fields[0];
    report.commandLine = fields[1];
    report.argv.assign(fields.begin() + 2, fields.end());
  }
  return report;
}

// Waits until the report file exists (for programs started without a handle).
Report AwaitReport(const std::string& file) {
  // Polls every 10 ms for at most 500 rounds, about five seconds, then reads whatever is there,
  // which may be nothing.
  for (int i = 0; i < 500 && !std::filesystem::exists(file); ++i) ::usleep(10000);
  return ReadReport(file);
}

// Resolves links and dots so that an expected path matches the resolved form the child reports;
// canonical throws when the path does not exist.
std::string Real(const std::filesystem::path& path) { return std::filesystem::canonical(path).string(); }

// Members are built in order, so dir_ exists before report_ and reportEnv_ use it, and every
// test's child reports into its own fresh folder.
class ProcessTest : public ::testing::Test {
 protected:
  qx::test::TempDir dir_;
  std::string report_ = dir_ / "report";
  ScopedEnv reportEnv_{"QX_CHILD_REPORT", dir_ / "report"};
};

TEST_F(ProcessTest, CreateProcessSplitsTheCommandLineAndTheChildSeesItWhole) {
  // Split the Windows way, "\\" before the closing quote becomes one backslash that ends the
  // argument, and \" becomes a literal quote, which gives the expected values further down.
  std::string line = std::string("\"") + QX_TEST_CHILD + R"(" 15.2 "a b" "D:\My Backup\\" x\"y)";
  PROCESS_INFORMATION info{};
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  // The 10-second limit turns a hung child into a failure instead of a blocked test run.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
  // Starts at 1 so that a call which writes nothing cannot pass the zero check.
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_GT(info.dwProcessId, 0u);
  EXPECT_TRUE(CloseHandle(info.hProcess));
  EXPECT_TRUE(CloseHandle(info.hThread));

  Report report = ReadReport(report_);
  Args expected = {QX_TEST_CHILD, "15.2", "a b", R"(D:\My Backup\)", R"(x"y)"};
  EXPECT_EQ(report.argv, expected);
  // With currentDirectory null, the child runs in the caller's working folder.
  EXPECT_EQ(report.cwd, std::filesystem::current_path().string());
  // The child's own command line is the line it was given, word for word.
  EXPECT_EQ(report.commandLine, line);
  // The process was collected: no zombie is left.
  EXPECT_EQ(::waitpid(static_cast<pid_t>(info.dwProcessId), nullptr, WNOHANG), -1);
}

TEST_F(ProcessTest, ChildrenReadTheirCommandLineWordForWord) {
  // Shapes that arguments alone cannot carry: an unclosed quote, blanks at the
  // end, a quote glued to a word. Each reaches the child exactly.
  const std::string child = std::string("\"") + QX_TEST_CHILD + "\"";
  const std::string lines[] = {child + " \"15.2", child + " 15.2 1 ", child + " a \"b c\"d", child + "  15.2\t"};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    // Removed first so that a report left by the previous line cannot pass for this one.
    std::filesystem::remove(report_);
    std::string buffer = line;
    PROCESS_INFORMATION info{};
    STARTUPINFOA startup{};
    // startup.cb is left at zero here; the start-up information is ignored.
    ASSERT_TRUE(CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
    EXPECT_EQ(ReadReport(report_).commandLine, line);
  }

  // A copy this process inherited from its own starter is not passed on.
  ScopedEnv stale(qx::os::kCommandLineVariable, std::string("Quorvex.exe stale"));
  // The copy is started with kCommandLineVariable holding a different line, and the child must
  // report the line built from its own argv.
  std::filesystem::copy_file(QX_TEST_CHILD, dir_.path() / "Quorvex.exe");
  const char* argv[] = {"Quorvex.exe", "15.2", nullptr};
  std::filesystem::remove(report_);
  // With P_WAIT the result is the child's exit code, not a handle.
  EXPECT_EQ(_spawnv(P_WAIT, (dir_ / "Quorvex.exe").c_str(), argv), 0);
  EXPECT_EQ(ReadReport(report_).commandLine, "Quorvex.exe 15.2");
}

// The bare name differs in letter case from the copied file and is found in the caller's working
// folder (dir_), not in the empty currentDirectory. The folder is given with a backslash and
// capitals and must still resolve to "elsewhere".
TEST_F(ProcessTest, BareProgramNamesAreFoundInTheWorkingFolder) {
  std::filesystem::copy_file(QX_TEST_CHILD, dir_.path() / "Quorvex.exe");
  std::filesystem::create_directories(dir_.path() / "elsewhere");
  // Must outlive the CreateProcessA call below; the working folder is restored when the test ends.
  ScopedWorkingFolder cwd(dir_.path());
  std::string line = "quorvex.EXE 15.2 /Automation";
  PROCESS_INFORMATION info{};
  STARTUPINFOA startup{};
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             (dir_.str() + "\\ELSEWHERE").c_str(), &startup, &info));
  WaitForSingleObject(info.hProcess, 10000);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  Report report = ReadReport(report_);
  EXPECT_EQ(report.argv, (Args{"quorvex.EXE", "15.2", "/Automation"}));
  EXPECT_EQ(report.cwd, Real(dir_.path() / "elsewhere"));
}

TEST_F(ProcessTest, EnvironmentBlockAndExitCode) {
  // Each entry ends with a zero byte and the block with one more: two zeros after the last entry.
  std::string block = "QX_CHILD_REPORT=" + report_ + std::string(1, '\0') + "QX_CHILD_EXIT=3" + std::string(2, '\0');
  std::string line = QX_TEST_CHILD;
  PROCESS_INFORMATION info{};
  STARTUPINFOA startup{};
  // The caller's QX_CHILD_REPORT is removed, so the report file can exist only if the child
  // received the block rather than this environment.
  ScopedEnv noReport("QX_CHILD_REPORT", std::nullopt);
  ASSERT_TRUE(
      CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, block.data(), nullptr, &startup, &info));
  // hThread is a second handle to the same process, so it is signalled when the process ends.
  EXPECT_EQ(WaitForSingleObject(info.hThread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  EXPECT_EQ(code, 3u);
  EXPECT_TRUE(std::filesystem::exists(report_));
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

// Each case has its own reason for refusal: a missing bare name, a missing folder in the path, a
// file that is not executable, a folder, an executable whose bytes are no program, a missing
// working folder and an empty line.
TEST_F(ProcessTest, FailuresAreReportedBeforeAnythingRuns) {
  std::string text = dir_ / "notes.txt";
  std::ofstream(text) << "just text";
  std::string garbage = dir_ / "garbage.exe";
  std::ofstream(garbage) << "\x01\x02 not a program";
  ::chmod(garbage.c_str(), 0755);
  struct Case {
    std::string line;
    const char* folder;
    DWORD error;
  } cases[] = {
      {"NoSuchProgram.exe arg", nullptr, ERROR_FILE_NOT_FOUND},
      {dir_ / "missing/prog", nullptr, ERROR_PATH_NOT_FOUND},
      {text, nullptr, ERROR_ACCESS_DENIED},
      {dir_.str(), nullptr, ERROR_ACCESS_DENIED},
      {garbage, nullptr, ERROR_BAD_EXE_FORMAT},
      {QX_TEST_CHILD, "/no/such/folder", ERROR_DIRECTORY},
      {"", nullptr, ERROR_INVALID_PARAMETER},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.line);
    PROCESS_INFORMATION info{};
    STARTUPINFOA startup{};
    EXPECT_FALSE(CreateProcessA(nullptr, c.line.data(), nullptr, nullptr, FALSE, 0, nullptr, c.folder, &startup, &info));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(ProcessTest, TerminateEndsAProcessWithTheGivenCode) {
  // Keeps the child alive long enough for the 50 ms wait below to time out.
  ScopedEnv sleep("QX_CHILD_SLEEP_MS", std::string("20000"));
  std::string line = QX_TEST_CHILD;
  PROCESS_INFORMATION info{};
  STARTUPINFOA startup{};
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 50), WAIT_TIMEOUT);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  // A running process reports STILL_ACTIVE instead of an exit code.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(TerminateProcess(info.hProcess, 77));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 10000), WAIT_OBJECT_0);
  GetExitCodeProcess(info.hProcess, &code);
  // The code given to TerminateProcess, not 128 plus the signal number, becomes the exit code.
  EXPECT_EQ(code, 77u);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

TEST_F(ProcessTest, SpawnvPassesArgumentsExactly) {
  std::filesystem::copy_file(QX_TEST_CHILD, dir_.path() / "Quorvex.exe");
  // Backslash and capitals that differ from the copied file, so _spawnv must find the file with
  // letter case ignored.
  std::string launcher = dir_.str() + "\\QUORVEX.EXE";
  // Handed over as separate arguments, so the blank and the trailing backslash need no quoting.
  const char* argv[] = {"Quorvex.exe", "two words", R"(back\slash\)", nullptr};
  std::intptr_t handle = _spawnv(P_NOWAIT, launcher.c_str(), argv);
  ASSERT_NE(handle, -1);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 10000), WAIT_OBJECT_0);
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  EXPECT_EQ(ReadReport(report_).argv, (Args{"Quorvex.exe", "two words", R"(back\slash\)"}));

  ScopedEnv exitCode("QX_CHILD_EXIT", std::string("5"));
  // QX_CHILD_EXIT makes the child exit with 5, which P_WAIT returns directly.
  EXPECT_EQ(_spawnv(P_WAIT, launcher.c_str(), argv), 5);
  // Cleared so that the ENOENT check sees only this call's failure.
  errno = 0;
  EXPECT_EQ(_spawnv(P_NOWAIT, (dir_ / "missing.exe").c_str(), argv), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(ProcessTest, ShellExecuteStartsProgramsInTheirFolder) {
  std::filesystem::create_directories(dir_.path() / "game");
  std::filesystem::copy_file(QX_TEST_CHILD, dir_.path() / "game" / "QuorvexPatcher.exe");
  // Backslashes and "Game" in other letter case; the child must still run in the "game" folder and
  // receive the resolved path as argv[0].
  std::string folder = dir_.str() + "\\Game\\";
  HINSTANCE result = ShellExecuteA(nullptr, nullptr, (folder + "QuorvexPatcher.exe").c_str(), "15.2", folder.c_str(),
                                   SW_SHOWNORMAL);
  EXPECT_GT(reinterpret_cast<std::intptr_t>(result), 32);
  // ShellExecuteA returns no process handle to wait on, so the report is polled for.
  Report report = AwaitReport(report_);
  EXPECT_EQ(report.argv, (Args{Real(dir_.path() / "game" / "QuorvexPatcher.exe"), "15.2"}));
  EXPECT_EQ(report.cwd, Real(dir_.path() / "game"));

  // A relative name is looked up in the given folder; empty parameters give no arguments.
  std::filesystem::remove(report_);
  result = ShellExecuteA(nullptr, "open", "quorvexpatcher.exe", "", folder.c_str(), SW_SHOWNORMAL);
  EXPECT_GT(reinterpret_cast<std::intptr_t>(result), 32);
  EXPECT_EQ(AwaitReport(report_).argv.size(), 1u);

  // On failure the error number travels in the pointer value.
  auto code = [](HINSTANCE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); };
  EXPECT_EQ(code(ShellExecuteA(nullptr, nullptr, (folder + "Missing.exe").c_str(), nullptr, nullptr, 1)), SE_ERR_FNF);
  // A relative name in a folder that does not exist gives SE_ERR_PNF rather than SE_ERR_FNF.
  EXPECT_EQ(code(ShellExecuteA(nullptr, nullptr, "x.exe", nullptr, (dir_ / "nofolder").c_str(), 1)), SE_ERR_PNF);
  // Any verb other than "open" or none gives SE_ERR_NOASSOC, even for a program that exists.
  EXPECT_EQ(code(ShellExecuteA(nullptr, "print", (folder + "QuorvexPatcher.exe").c_str(), nullptr, nullptr, 1)),
            SE_ERR_NOASSOC);
}

TEST_F(ProcessTest, ShellExecuteHandsAddressesAndDocumentsToTheDesktop) {
  std::filesystem::create_directories(dir_.path() / "bin");
  std::string opened = dir_ / "opened";
  {
    // This script, placed first on PATH, records its arguments one per line in a ".part" file and
    // then renames it, so the polling loop never reads a half-written file.
    std::ofstream script(dir_.path() / "bin" / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << opened << ".part\"\nmv \"" << opened << ".part\" \""
           << opened << "\"\n";
  }
  ::chmod((dir_.path() / "bin" / "xdg-open").c_str(), 0755);
  std::ofstream(dir_.path() / "Changes.txt") << "notes";

  auto code = [](HINSTANCE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h)); };
  {
    ScopedEnv path("PATH", dir_.str() + "/bin:/usr/bin:/bin");
    EXPECT_GT(code(ShellExecuteA(nullptr, nullptr, "https://news.example/patch?x=1", nullptr, nullptr, 1)), 32);
    for (int i = 0; i < 500 && !std::filesystem::exists(opened); ++i) ::usleep(10000);
    std::ifstream in(opened);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "https://news.example/patch?x=1");
    std::filesystem::remove(opened);

    // A document named in other letter case is handed on as the resolved path of the real file.
    EXPECT_GT(code(ShellExecuteA(nullptr, nullptr, (dir_ / "changes.TXT").c_str(), nullptr, nullptr, 1)), 32);
    for (int i = 0; i < 500 && !std::filesystem::exists(opened); ++i) ::usleep(10000);
    std::ifstream in2(opened);
    std::getline(in2, line);
    EXPECT_EQ(line, Real(dir_.path() / "Changes.txt"));
  }
  // PATH holds only a folder that was never created, so there is no xdg-open and nothing can open
  // the target.
  ScopedEnv path("PATH", dir_ / "empty");
  EXPECT_EQ(code(ShellExecuteA(nullptr, nullptr, "https://news.example/", nullptr, nullptr, 1)), SE_ERR_NOASSOC);
}

}  // namespace
