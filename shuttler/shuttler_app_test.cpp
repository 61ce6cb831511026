/*
 * Tests command-line parsing directly, then runs the built Shuttler.exe as a child process in a
 * medium folder under a scripted environment. RunShuttler filters the test's own environment and
 * adds each case's QX_ variables. It also sends all output to one file and waits at most a minute.
 * The program tests check the exit status, the transcript lines, the Patches folder listing and
 * what PatcherRecord finds in the installation.
 */
#include "shuttler/shuttler_app.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>

#include "platform/os/shutdown.h"
#include "shuttler/shuttler_test_support.h"

// Declared by hand; posix_spawn is given a filtered copy of it.
extern char** environ;

namespace shuttler::test {
namespace {

TEST(ShuttlerCommandLineTest, PassesOnTheFirstArgumentThatIsNoSwitch) {
  // A leading '-' or '/' makes a switch, so "/p" and "-q" leave nothing. The path with a space
  // stays whole because the arguments arrive already split.
  struct Case {
    std::vector<std::string> arguments;
    std::string passThrough;
  } cases[] = {
      {{}, ""},
      {{"15.2"}, "15.2"},
      {{"/auto", "15.2"}, "15.2"},
      {{"-x", "MAINTENANCE:15.2", "16.0"}, "MAINTENANCE:15.2"},
      {{"/p", "-q"}, ""},
      {{"C:\\Program Files\\x"}, "C:\\Program Files\\x"},
  };
  for (const Case& c : cases) {
    CCommandLineInfo info;
    CShuttlerApp::ParseArguments(c.arguments, info);
    EXPECT_EQ(info.m_strFileName, c.passThrough) << ::testing::PrintToString(c.arguments);
  }
}

// Runs the real Shuttler.exe in `folder` with `arguments` and the QX_*
// variables `variables` (others of the test's own environment are dropped;
// the console renderer unless they name another, so that a desktop the tests
// run on does not get the window); returns its exit status, or -1 when it
// had to be stopped.
int RunShuttler(const fs::path& folder, const std::vector<std::string>& arguments,
                const std::vector<std::string>& variables, const fs::path& output) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // The restart stand-in (platform/os/shutdown.h) always goes along.
    const std::string entry = *e;
    // `rfind(prefix, 0) == 0` is a starts-with test. The test's own QX_ settings are dropped so
    // that only the case's variables steer the program.
    if (entry.rfind("QX_", 0) != 0 || entry.rfind(std::string(qx::os::kRebootCommandVariable) + "=", 0) == 0)
      env.push_back(entry);
  }
  env.insert(env.end(), variables.begin(), variables.end());
  if (std::none_of(variables.begin(), variables.end(),
                   [](const std::string& v) { return v.rfind("QX_RENDERER=", 0) == 0; })) {
    env.emplace_back("QX_RENDERER=console");
  }
  std::vector<char*> envp;
  // These pointers point into env's strings, so env must not change or go away until posix_spawn
  // has returned.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> args{QX_SHUTTLER_EXE};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The spawn takes no working folder here, so the test's own current folder is switched to
  // `folder` around the spawn. It is restored right after, whether or not the spawn succeeded.
  const std::string cwd = fs::current_path().string();
  fs::current_path(folder);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null, so the program cannot wait on the test's terminal. stdout
  // truncates `output`, and stderr is duplicated onto it, so both streams land in one file.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be QX_SHUTTLER_EXE's full path.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  fs::current_path(cwd);
  if (spawned != 0) return -1;

  // Polls every 20 ms for up to 60 s. A child still running after that is killed and reaped so
  // that no zombie remains.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A death by signal also reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using ShuttlerProgramTest = ShuttlerTest;

// Both mounts hold an installation, but only the ext4 disk is to be scanned; the check below it
// confirms the CD path never appears.
TEST_F(ShuttlerProgramTest, UnattendedScanInstallAndPatcherStart) {
  const fs::path disk = Dir() / "disk", cdrom = Dir() / "cd";
  SetMounts({"/dev/sr0 " + cdrom.string() + " iso9660", "/dev/sda1 " + disk.string() + " ext4"});
  MakeInstallation(cdrom / "Quorvex");
  const fs::path inst = disk / "Games" / "Quorvex Online";
  MakeInstallation(inst);
  WriteFile(inst / "Patches" / "old.RTP", "old");
  WriteFile(inst / "Rename.ini", "[rename]");
  WriteFile(Medium() / "Patches" / "V1-1-V1-2.RTP", "rtp");
  WriteFile(Medium() / "Patches" / "V1-1-V1-2.RES", "res");

  const fs::path transcript = Dir() / "transcript.txt";
  // "/silent" is a switch, "15.2" is the pass-through argument and "16.0" is ignored. The answers
  // click the search button (1004), answer Yes to the found folder, then click Install.
  const int status = RunShuttler(Medium(), {"/silent", "15.2", "16.0"},
                                 {"QX_REGISTRY_FILE=" + (Dir() / "registry.reg").string(),
                                  "QX_MOUNTS_FILE=" + (Dir() / "mounts").string(),
                                  "QX_ANSWERS=Click:1004, Yes, Click:Install",
                                  "QX_TRANSCRIPT=" + transcript.string()},
                                 Dir() / "output.txt");
  EXPECT_EQ(status, 0) << ReadFile(Dir() / "output.txt");

  const std::string lines = ReadFile(transcript);
  EXPECT_NE(lines.find("caption\tQuorvex Online Patch Installer\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("status\tScanning " + disk.string() + "/ Please wait\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("box\tYes/No\tquestion\t" + FoundQuestion(inst) + "\tYes\tlist\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("click\tInstall\tlist\n"), std::string::npos) << lines;
  EXPECT_EQ(lines.find(cdrom.string()), std::string::npos) << "the CD-ROM is not searched";

  // The old patch file and Rename.ini are gone, and only the medium's two patch files remain,
  // listed in sorted order.
  EXPECT_EQ(Listing(inst / "Patches"), (std::vector<std::string>{"V1-1-V1-2.RES", "V1-1-V1-2.RTP"}));
  EXPECT_FALSE(fs::exists(inst / "Rename.ini"));
  const auto record = PatcherRecord(inst);
  ASSERT_TRUE(record);
  // The record holds the installation folder and "15.2", the pass-through argument alone.
  EXPECT_EQ(*record, (std::vector<std::string>{inst.string(), "15.2"}));
}

// With no answers given, the dialog shows the registry's folder in its status line, then closes
// with its default choice and installs nothing.
TEST_F(ShuttlerProgramTest, NobodyToAnswerClosesWithoutChangesAndSaysSo) {
  const fs::path inst = Dir() / "Quorvex";
  MakeInstallation(inst);
  WriteFile(inst / "Patches" / "old.RTP", "old");
  SetInstallPath(inst.string());
  const fs::path transcript = Dir() / "transcript.txt";
  const int status = RunShuttler(Medium(), {},
                                 {"QX_REGISTRY_FILE=" + (Dir() / "registry.reg").string(),
                                  "QX_MOUNTS_FILE=" + (Dir() / "mounts").string(),
                                  "QX_TRANSCRIPT=" + transcript.string()},
                                 Dir() / "output.txt");
  EXPECT_EQ(status, 1) << "nothing installed: " << ReadFile(Dir() / "output.txt");
  const std::string lines = ReadFile(transcript);
  EXPECT_NE(lines.find("status\t" + inst.string() + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("close\tQuorvex Online Patch Installer\tdefault"), std::string::npos) << lines;
  EXPECT_EQ(Listing(inst / "Patches"), std::vector<std::string>{"old.RTP"});
  // The short 200 ms wait only confirms that no start record appears.
  EXPECT_FALSE(PatcherRecord(inst, std::chrono::milliseconds(200)));
}

// An aborted copy in the progress window ends with 1, like Cancel. The three unusable answers or
// transcript files end with 2.
TEST_F(ShuttlerProgramTest, ExitStatusSaysWhatHappened) {
  const fs::path inst = Dir() / "Quorvex";
  MakeInstallation(inst);
  SetInstallPath(inst.string());
  WriteFile(Medium() / "Patches" / "V1-1-V1-2.RTP", "rtp");
  fs::create_directories(Dir() / "a-folder");
  const std::string registry = "QX_REGISTRY_FILE=" + (Dir() / "registry.reg").string();
  const std::string mounts = "QX_MOUNTS_FILE=" + (Dir() / "mounts").string();
  const struct {
    const char* name;
    std::vector<std::string> variables;
    int status;
    bool started;
  } cases[] = {
      {"installed, patcher started", {"QX_ANSWERS=Click:Install"}, 0, true},
      {"cancelled", {"QX_ANSWERS=Click:Cancel"}, 1, false},
      {"copy stopped in the shell's progress window",
       {"QX_ANSWERS=Click:Install", "QX_SHFILEOP_ABORT_AFTER=1"}, 1, false},
      {"answers file missing", {"QX_ANSWERS_FILE=" + (Dir() / "none.txt").string()}, 2, false},
      {"answers file is a folder", {"QX_ANSWERS_FILE=" + (Dir() / "a-folder").string()}, 2, false},
      {"transcript in a missing folder",
       {"QX_ANSWERS=Click:Install", "QX_TRANSCRIPT=" + (Dir() / "none" / "t.txt").string()}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The start record is removed before each case, so a previous case's start cannot satisfy this
    // case's check.
    fs::remove(inst / "QuorvexPatcher.started");
    std::vector<std::string> variables = c.variables;
    variables.push_back(registry);
    variables.push_back(mounts);
    const int status = RunShuttler(Medium(), {"15.2"}, variables, Dir() / "output.txt");
    const std::string output = ReadFile(Dir() / "output.txt");
    EXPECT_EQ(status, c.status) << output;
    // A start is awaited for up to ten seconds; when none is expected, 200 ms suffices.
    EXPECT_EQ(PatcherRecord(inst, std::chrono::milliseconds(c.started ? 10000 : 200)).has_value(), c.started);
    // For status 2, the output must hold the program's "Shuttler: cannot" message and no "=="
    // text, which the test takes as a sign that the window opened.
    if (c.status == 2) {
      EXPECT_EQ(output.find("=="), std::string::npos) << "the window does not open: " << output;
      EXPECT_NE(output.find("Shuttler: cannot"), std::string::npos) << output;
    }
  }
}

}  // namespace
}  // namespace shuttler::test
