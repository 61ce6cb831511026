// The built QuorvexPatcher.exe run as a process in a test installation: every
// start-up path, the command lines it reads, and what it leaves behind.
//
// A run that opens the window waits there about five seconds for the news
// page (text mode reports none), so only two tests open it; the others end
// before that.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/version.h"
#include "tests/program/program_test_support.h"
#include "tests/support/test_installation.h"
#include "tests/support/x_server.h"
#include "tools/httpd/http_server.h"

// After the standard headers: Xlib defines macros such as None and Status.
#include <X11/Xlib.h>

namespace qx::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// How long to wait for a launcher start that must not happen.
constexpr auto kNoLauncher = std::chrono::milliseconds(300);

std::string String(UINT a_nId) { return patcher::LoadPatcherString(a_nId); }

class PatcherProgramTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts with installed version 15.1, a
  // placeholder library and the test launcher.
  PatcherProgramTest() {
    WriteFile(m_install / "version.id", "15.1\r\n");
    WriteFile(m_install / "patchw32.dll", "present");
    m_launcher.InstallIn(m_install.Root());
  }

  fs::path UserData() const { return fs::path(GetUserDataPath()); }
  // Runs the patcher to its end; its exit status.
  int Run(const std::string& a_sCommandLine, std::vector<std::string> a_variables = {}) {
    a_variables.push_back(m_launcher.RecordVariable());
    return m_patcher.Run(a_sCommandLine, a_variables);
  }

  TestInstallation m_install;
  TestLauncher_c m_launcher;
  PatcherProcess_c m_patcher{m_install.Root()};
};

TEST_F(PatcherProgramTest, EveryShapeOfCommandLineIsReadAsTheLauncherMeantIt) {
  // The installed version is 15.1. A matching argument with no automation part, or with "0",
  // counts as newest. Any other automation value counts as completed. Parts after the backup are
  // ignored.
  enum Outcome { kDirectStart, kNewest, kCompleted, kMoveSelf };
  const struct {
    const char* line;
    const char* argument;
    Outcome outcome;
  } cases[] = {
      {"QuorvexPatcher.exe", "", kDirectStart},
      {"\"C:\\Quorvex Online\\QuorvexPatcher.exe\"", "", kDirectStart},
      {"QuorvexPatcher.exe \"15.1", "", kDirectStart},             // an unclosed quote: no parts
      {"QuorvexPatcher.exe 15.1\"", "", kDirectStart},             // a quote glued to the end: no parts
      {"QuorvexPatcher.exe 15.1 1 \"D:\\My Backup", "15.1", kCompleted},  // open quote in the rest
      {"QuorvexPatcher.exe 15.1", "15.1", kNewest},
      {"QuorvexPatcher.exe   15.1   ", "15.1", kNewest},         // blanks, and an empty third part
      {"QuorvexPatcher.exe \" 15.1\"", " 15.1", kNewest},         // leading blanks of the version are dropped
      {"QuorvexPatcher.exe \"15.1\" 0 x y", "15.1", kNewest},
      {"QuorvexPatcher.exe 15.1 1", "15.1", kCompleted},
      {"QuorvexPatcher.exe 15.1 1 \"D:\\Backup\"", "15.1", kCompleted},
      {"QuorvexPatcher.exe 15.1 7 \"\"", "15.1", kCompleted},
      {"QuorvexPatcher.exe 15.1 1 ", "15.1", kCompleted},         // an empty fourth part
      {"QuorvexPatcher.exe xx/moveselfyy", "xx/moveselfyy", kMoveSelf},
      {"QuorvexPatcher.exe 15.1 --help --version", "15.1", kNewest},  // only the whole argument asks for help
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    TestInstallation::ClearLog();
    // Removing the record makes CommandLines show only this run's starts.
    fs::remove(m_launcher.Record());
    EXPECT_EQ(Run(c.line), 0) << m_patcher.OutputText();
    const std::string log = TestInstallation::LogText();
    std::vector<std::string> boxes = m_patcher.BoxTexts();
    switch (c.outcome) {
      case kDirectStart:
        EXPECT_EQ(m_launcher.CommandLines(), std::vector<std::string>{"Quorvex.exe"});
        EXPECT_THAT(boxes, ::testing::IsEmpty());
        break;
      case kNewest:
        EXPECT_EQ(boxes, std::vector<std::string>{String(IDS_ALREADY_NEWEST)});
        // Waits up to kNoLauncher for one line and expects none.
        EXPECT_THAT(m_launcher.CommandLines(1, kNoLauncher), ::testing::IsEmpty());
        break;
      case kCompleted:
        EXPECT_EQ(boxes, std::vector<std::string>{"Patching has completed."});
        EXPECT_EQ(m_launcher.CommandLines(), std::vector<std::string>{"Quorvex.exe"});
        break;
      case kMoveSelf:
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_THAT(boxes[0], HasSubstr("Unable to copy from "));
        EXPECT_THAT(log, HasSubstr("Requested to move self; attempting to do so.\n"));
        break;
    }
    // The move-self path writes only its own lines to the log, so no "Commandline:" or "Argument:"
    // line is expected for it.
    if (c.outcome != kMoveSelf) {
      EXPECT_THAT(log, HasSubstr(std::string("Commandline: ") + c.line + "\n"));
      EXPECT_THAT(log, HasSubstr(std::string("Argument: ") + c.argument + "\n"));
    }
  }
}

// Each of these ends before start-up: help and version with status 0, and unusable answer or
// transcript files with status 2.
TEST_F(PatcherProgramTest, HelpVersionAndUnusableAnswerFilesEndBeforeAnyWork) {
  const struct {
    const char* name;
    const char* line;
    std::vector<std::string> variables;
    int status;
    std::string says;
  } cases[] = {
      {"help", "QuorvexPatcher.exe --help", {}, 0, "usage: QuorvexPatcher.exe [ARGUMENT [AUTOMATION [BACKUP]]]\n"},
      {"version", "QuorvexPatcher.exe --version", {}, 0, VersionLine("QuorvexPatcher.exe") + "\n"},
      {"answers file missing", "QuorvexPatcher.exe 15.2", {"QX_ANSWERS_FILE=" + (m_install / "none.txt")}, 2,
       "QuorvexPatcher: cannot read the answers file "},
      {"transcript in a missing folder", "QuorvexPatcher.exe 15.2",
       {"QX_TRANSCRIPT=" + (m_install / "none/t.txt")}, 2, "QuorvexPatcher: cannot create the transcript file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log from a previous run must remain untouched, which shows start-up never began.
    WriteFile(GetLogPath(), "the previous run's log\n");
    EXPECT_EQ(Run(c.line, c.variables), c.status);
    EXPECT_THAT(m_patcher.OutputText(), HasSubstr(c.says));
    EXPECT_EQ(TestInstallation::LogText(), "the previous run's log\n") << "start-up did not begin";
    EXPECT_THAT(m_patcher.BoxTexts(), ::testing::IsEmpty());
    EXPECT_THAT(m_launcher.CommandLines(1, kNoLauncher), ::testing::IsEmpty());
  }
}

TEST_F(PatcherProgramTest, DirectStartsWithoutTheWindow) {
  const struct {
    const char* name;
    const char* version;   // nullptr: no "version.id"
    const char* missing;   // the file taken away, or nullptr
    std::vector<std::string> answers;
    std::vector<std::string> boxes;
    // When present, the name of the missing file is what "Maintenance.dat" is expected to hold.
    const char* maintenance;  // "Maintenance.dat", or nullptr when none is written
    bool launcher;
  } cases[] = {
      {"all there: the launcher starts", "15.1", nullptr, {}, {}, nullptr, true},
      {"no version.id", nullptr, nullptr, {}, {"\"version.id\" is missing. Please reinstall."}, nullptr, false},
      // An empty installed version opens the window for maintenance, which
      // finds no version and asks before it closes.
      {"empty version.id, no launcher", "", "Quorvex.exe", {"OK", "No", "Click:Cancel", "Yes"},
       {String(IDS_VERSION_MISSING), "Are you sure you want to cancel ?", "Are you sure you want to cancel ?"},
       "Quorvex.exe", false},
      {"empty version.id, no patchw32.dll", "\r\n", "patchw32.dll", {"OK", "Yes"},
       {String(IDS_VERSION_MISSING), "Are you sure you want to cancel ?"}, "patchw32.dll", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(m_launcher.Record());
    // Removed so each case sees only the file its own run writes.
    fs::remove(UserData() / "Maintenance.dat");
    fs::remove(m_install / "version.id");
    if (c.version) WriteFile(m_install / "version.id", c.version);
    WriteFile(m_install / "patchw32.dll", "present");
    // Reinstalled because an earlier case removed the launcher.
    m_launcher.InstallIn(m_install.Root());
    if (c.missing) fs::remove(m_install / c.missing);
    // Answers are joined with a trailing comma, so no answers give "QX_ANSWERS=" and the third
    // case gives "QX_ANSWERS=OK,No,Click:Cancel,Yes,".
    std::string answers = "QX_ANSWERS=";
    for (const std::string& a : c.answers) answers += a + ",";
    EXPECT_EQ(Run("QuorvexPatcher.exe", {answers}), 0) << m_patcher.OutputText();
    EXPECT_EQ(m_patcher.BoxTexts(), c.boxes);
    if (c.maintenance) {
      EXPECT_EQ(ReadFile(UserData() / "Maintenance.dat"), c.maintenance);
    } else {
      EXPECT_FALSE(fs::exists(UserData() / "Maintenance.dat"));
    }
    if (c.launcher) {
      EXPECT_EQ(m_launcher.CommandLines(), std::vector<std::string>{"Quorvex.exe"});
    } else {
      EXPECT_THAT(m_launcher.CommandLines(1, kNoLauncher), ::testing::IsEmpty());
    }
    // A caption in the transcript means the window opened, which happens only in the maintenance
    // cases.
    EXPECT_EQ(TranscriptOf(m_patcher.Transcript(), "caption").empty(), c.maintenance == nullptr) << "the window";
  }
}

TEST_F(PatcherProgramTest, AMaintenanceStartOpensTheWindowWithoutAskingAboutRenames) {
  fs::remove(m_install / "Quorvex.exe");
  WriteFile(m_install / "Rename.ini", "[Rename]\r\n");
  EXPECT_EQ(Run("QuorvexPatcher.exe"), 0) << m_patcher.OutputText();
  // A missing launcher starts maintenance, and the file names what is missing.
  EXPECT_EQ(ReadFile(UserData() / "Maintenance.dat"), "Quorvex.exe");
  EXPECT_EQ(TranscriptOf(m_patcher.Transcript(), "caption").at(0), std::vector<std::string>{"QuorvexPatcher"});
  // No question about the renames: the maintenance run goes ahead, and fails
  // here for want of a dimension server, which removes the renames.
  const std::vector<std::string> boxes = m_patcher.BoxTexts();
  EXPECT_THAT(boxes, Not(::testing::Contains(HasSubstr("did not complete its operations"))));
  ASSERT_FALSE(boxes.empty());
  EXPECT_EQ(boxes.back(), String(IDS_MAINTENANCE_FAILED) + String(IDS_CONTACT_SUPPORT));
  EXPECT_FALSE(fs::exists(m_install / "Rename.ini"));
  const std::string log = TestInstallation::LogText();
  EXPECT_THAT(log, HasSubstr("Commandline: QuorvexPatcher.exe\nArgument: \n"));
  EXPECT_THAT(log, HasSubstr("Setting timeout to 5 seconds\n"));
  // The failed maintenance run removes the pending renames; the log shows it.
  EXPECT_THAT(log, HasSubstr("\nRemoved Rename.ini.\n"));
}

TEST_F(PatcherProgramTest, APatchRunWindowShowsTheNewsAsText) {
  TempDir site;
  WriteFile(site.path() / "news.html",
            "<html><!--QXMSG.begin -->\nPatch 15.2<br>New dungeons!<!--QXMSG.end --></html>");
  httpd::HttpServer_c server(site.str());
  std::string error;
  // Port 0 lets the server pick a free port, which GetPort then reports for the news URL.
  ASSERT_TRUE(server.Start(0, "127.0.0.1", &error)) << error;
  WriteFile(m_install / "cd_image/data/patcher/Quorvexpatcher.url",
            "http://127.0.0.1:" + std::to_string(server.GetPort()) + "/news.html\r\n");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("QuorvexPatcher.exe 15.2"), 0) << m_patcher.OutputText();
  // In text mode no page load is ever reported, so the window sits out its whole wait of 51 times
  // 100 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5100))
      << "text mode reports no page: the window waits 51 times 100 ms";
  EXPECT_THAT(m_patcher.OutputText(), HasSubstr("Patch 15.2"));
  EXPECT_THAT(m_patcher.OutputText(), HasSubstr("New dungeons!"));
  // The run then stops at once: this installation has no resource database.
  EXPECT_THAT(m_patcher.BoxTexts(), ::testing::IsEmpty());
  // The final status shows the run stopped for lack of a resource database.
  EXPECT_EQ(TranscriptOf(m_patcher.Transcript(), "status").back(),
            std::vector<std::string>{"ERROR: Could not open ResourceDatabase."});
  const std::string log = TestInstallation::LogText();
  EXPECT_THAT(log, HasSubstr("Argument: 15.2\n"));
  // The URL file was read without a warning.
  EXPECT_THAT(log, Not(HasSubstr("Warning: couldn't open file")));
  EXPECT_THAT(m_launcher.CommandLines(1, kNoLauncher), ::testing::IsEmpty());
}

TEST_F(PatcherProgramTest, EqualVersionsEndAtOnce) {
  const struct {
    const char* line;
    std::vector<std::string> boxes;
    bool launcher;
  } cases[] = {
      {"QuorvexPatcher.exe 15.1", {String(IDS_ALREADY_NEWEST)}, false},
      {"QuorvexPatcher.exe 15.1 1 \"D:\\Backup\"", {"Patching has completed."}, true},
      {"QuorvexPatcher.exe 15.1 0", {String(IDS_ALREADY_NEWEST)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove(m_launcher.Record());
    EXPECT_EQ(Run(c.line), 0) << m_patcher.OutputText();
    EXPECT_EQ(m_patcher.BoxTexts(), c.boxes);
    // A launcher start is waited for up to ten seconds when expected, otherwise only kNoLauncher.
    EXPECT_EQ(m_launcher.CommandLines(1, c.launcher ? std::chrono::seconds(10) : kNoLauncher).size(),
              c.launcher ? 1u : 0u);
    // Even an equal version reaches the point where the timeout is set.
    EXPECT_THAT(TestInstallation::LogText(), HasSubstr("Setting timeout to 5 seconds\n"));
  }
}

TEST_F(PatcherProgramTest, MoveSelfReplacesTheExecutableAndStartsTheLauncher) {
  const fs::path staged = UserData() / "patchertmp" / "QuorvexPatcher.exe";
  // The launcher stages the next patcher ...
  WriteFile(m_install / "next-patcher", "the next patcher");
  PatcherProcess_c stager(m_install.Root());
  // The stage variable makes the test launcher copy the named file to "patchertmp" under user
  // data.
  ASSERT_TRUE(stager.Start("Quorvex.exe", {"QX_LAUNCHER_STAGE=" + (m_install / "next-patcher")}, QX_TEST_LAUNCHER));
  ASSERT_EQ(stager.Wait(), 0) << stager.OutputText();
  ASSERT_EQ(ReadFile(staged), "the next patcher");

  // ... and the patcher in the installation, running, replaces itself.
  fs::copy_file(QX_PATCHER_EXE, m_install / "QuorvexPatcher.exe");
  // The patcher runs from the installation's own copy, so it replaces the very file it was started
  // from.
  ASSERT_TRUE(m_patcher.Start("QuorvexPatcher.exe /moveself", {m_launcher.RecordVariable()},
                              m_install / "QuorvexPatcher.exe"));
  EXPECT_EQ(m_patcher.Wait(), 0) << m_patcher.OutputText();
  EXPECT_EQ(ReadFile(m_install / "QuorvexPatcher.exe"), "the next patcher");
  EXPECT_EQ(ReadFile(staged), "the next patcher") << "the staged copy stays";
  EXPECT_EQ(m_launcher.CommandLines(), std::vector<std::string>{"Quorvex.exe"});
  EXPECT_THAT(m_patcher.BoxTexts(), ::testing::IsEmpty());
  // The log holds exactly these two lines: moving self writes nothing else.
  EXPECT_EQ(TestInstallation::LogText(),
            "Requested to move self; attempting to do so.\nSuccessfully moved patcher. Restarting launcher.\n");
}

TEST_F(PatcherProgramTest, MoveSelfWithoutAStagedPatcherKeepsTheOldOne) {
  WriteFile(m_install / "QuorvexPatcher.exe", "the old patcher");
  EXPECT_EQ(Run("QuorvexPatcher.exe /moveself"), 0);
  EXPECT_EQ(ReadFile(m_install / "QuorvexPatcher.exe"), "the old patcher");
  const std::string message =
      "Unable to copy from " + GetUserDataPath() + "patchertmp/QuorvexPatcher.exe to QuorvexPatcher.exe.";
  EXPECT_EQ(m_patcher.BoxTexts(),
            std::vector<std::string>{message + " If this problem persists, please contact support."});
  EXPECT_EQ(TestInstallation::LogText(), "Requested to move self; attempting to do so.\n" + message + "\n");
  EXPECT_THAT(m_launcher.CommandLines(1, kNoLauncher), ::testing::IsEmpty());
}

TEST_F(PatcherProgramTest, WithoutSocketsTheUserIsToldAndPendingRenamesGo) {
  WriteLog("a line of the run before");
  WriteFile(m_install / "Rename.ini", "[Rename]\r\n");
  // The environment variable makes socket start-up fail.
  EXPECT_EQ(Run("QuorvexPatcher.exe 15.2", {"QX_FAIL_SOCKET_INIT=1"}), 0);
  EXPECT_EQ(m_patcher.BoxTexts(), std::vector<std::string>{String(IDS_SOCKETS_INIT_FAILED)});
  // The previous line stays: the run appends to the log instead of starting it fresh.
  EXPECT_EQ(TestInstallation::LogText(),
            "a line of the run before\n" + String(IDS_SOCKETS_INIT_FAILED) + "\nRemoved Rename.ini.\n");
  EXPECT_FALSE(fs::exists(m_install / "Rename.ini"));
}

TEST_F(PatcherProgramTest, RunningClientsOnTheDisplayAreClosedFirst) {
  if (!XServer::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  XServer server;
  ASSERT_FALSE(server.name().empty()) << "Xvfb did not start";
  Display* display = XOpenDisplay(server.name().c_str());
  ASSERT_NE(display, nullptr);
  Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
  auto makeWindow = [&](const char* a_pzTitle) {
    // Each window offers WM_DELETE_WINDOW, so the patcher can ask it to close through a
    // ClientMessage.
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XStoreName(display, window, a_pzTitle);
    XSetWMProtocols(display, window, &deleteWindow, 1);
    return window;
  };
  const Window launcher = makeWindow("Quorvex Online - Local version 15.1");
  const Window client = makeWindow("Quorvex Online - Tharsis");
  // The forum title does not have the "Quorvex Online - " form, so it is expected to be left
  // alone.
  const Window other = makeWindow("Quorvex Online Forum");
  XSync(display, False);

  // With a display the patcher's GTK window loads WebKit, whose threads'
  // thread-local storage the sanitizer build's leak check cannot scan.
  ASSERT_TRUE(m_patcher.Start("QuorvexPatcher.exe", {"DISPLAY=" + server.name(), "QX_ANSWERS=OK",
                                                     m_launcher.RecordVariable(), "LSAN_OPTIONS=use_tls=0"}));
  // The client closes when asked; the launcher's window ignores the request.
  std::vector<Window> asked;
  // Wait calls the lambda while the patcher runs. It drains X events: every close request is
  // recorded, but only the client window is destroyed. XSync flushes the destroy so the patcher
  // sees the window gone.
  const int status = m_patcher.Wait(std::chrono::seconds(60), [&] {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != ClientMessage) continue;
      asked.push_back(event.xclient.window);
      if (event.xclient.window == client) XDestroyWindow(display, client);
      XSync(display, False);
    }
  });
  EXPECT_EQ(status, 0) << m_patcher.OutputText();
  // The launcher's window is asked first, then the client; the forum window is never asked.
  EXPECT_EQ(asked, (std::vector<Window>{launcher, client}));
  // One box reports a running client, and the launcher still starts afterwards.
  EXPECT_EQ(m_patcher.BoxTexts(), std::vector<std::string>{String(IDS_CLIENT_RUNNING)});
  EXPECT_EQ(m_launcher.CommandLines(), std::vector<std::string>{"Quorvex.exe"});
  // The forum window was never destroyed by the run, so the test cleans it up itself before
  // closing the display.
  XDestroyWindow(display, other);
  XCloseDisplay(display);
}

TEST(TestLauncherTest, SaysItIsAStandIn) {
  TempDir dir;
  PatcherProcess_c launcher(dir.str());
  // The test launcher answers --help with a text saying it is not the game's launcher.
  ASSERT_TRUE(launcher.Start("Quorvex.exe --help", {}, QX_TEST_LAUNCHER));
  EXPECT_EQ(launcher.Wait(), 0);
  EXPECT_THAT(launcher.OutputText(), HasSubstr("It is not the game's launcher"));
}

}  // namespace
}  // namespace qx::test
