// Shuttler's window in the GTK renderer, under Xvfb: a user who scans the
// drives, accepts the installation found and installs, with synthesized
// clicks; what the window shows is read back from its widgets. Screenshots:
// <build>/screenshots/shuttler-*.png. Also Shuttler.exe itself choosing the
// GTK window. Skipped where Xvfb is missing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>

#include "platform/ui/gtk/gtk_test_support.h"
#include "shuttler/shuttler_app.h"
#include "shuttler/shuttler_test_support.h"

// RunShuttler builds the child's environment from this: every entry except those that start with
// "QX_" or "DISPLAY=".
extern char** environ;

namespace shuttler::test {
namespace {

using qx::ui::GtkDialogView_t;
using qx::ui::TranscriptKind;
using qx::ui::test::UserThread;
using qx::ui::test::WaitUntil;

// The search button's text at rest. ScanDrives puts it back when a scan ends, and the click
// transcript names that click by it.
const std::string kSearchText = "Search my drives for the Quorvex Online installation";
// The main window's title. The GTK view reports it, the question box reports it as its owner's
// title, and the console renderer prints it between "== " marks.
const std::string kCaption = "Quorvex Online Patch Installer";

// The dialog, telling which About box it shows.
class AboutWatchDlg : public ProbeDlg {
 public:
  // Handle of the About box. The box's OnInitDialog writes it on the dialog's thread, and the user
  // thread polls it. It stays null until the box opens.
  std::atomic<HWND> about{nullptr};

 protected:
  void OnSysCommand(UINT id, LPARAM lParam) override {
    // The mask drops the low four bits that the system keeps for its own use in WM_SYSCOMMAND. All
    // other commands go to the probe dialog unchanged.
    if ((id & 0xFFF0) != IDM_ABOUTBOX) {
      ProbeDlg::OnSysCommand(id, lParam);
      return;
    }
    // As the dialog's own handler, with the box's window made known.
    struct Box : CAboutDlg {
      std::atomic<HWND>* shown;
      // Publishes the handle before the base initialisation runs, so the user thread can find the
      // box as soon as it exists.
      BOOL OnInitDialog() override {
        *shown = m_hWnd;
        return CAboutDlg::OnInitDialog();
      }
    } box;
    // This must be set before DoModal, because DoModal calls OnInitDialog. DoModal then blocks
    // this handler until the box's OK is clicked.
    box.shown = &about;
    box.DoModal();
  }
};

// SetUp runs the Shuttler environment first and then the renderer. TearDown undoes them in the
// reverse order.
class ShuttlerGtkTest : public ShuttlerTest, public qx::ui::test::GtkRendererTest {
 protected:
  void SetUp() override {
    ShuttlerTest::SetUp();
    std::string why;
    if (!StartRenderer(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    StopRenderer();
    ShuttlerTest::TearDown();
  }
};

// The disk has one fixed drive with an installation two folders down, and the medium has one patch
// file. The scan asks once, and Install copies that file.
TEST_F(ShuttlerGtkTest, ScanAcceptTheInstallationFoundAndInstall) {
  const fs::path disk = Dir() / "disk";
  // This single ext4 mount makes disk the only drive the scan enters.
  SetMounts({"/dev/sda1 " + disk.string() + " ext4"});
  const fs::path inst = disk / "Games" / "Quorvex Online";
  MakeInstallation(inst);
  WriteFile(Medium() / "Patches" / "V1-1-V1-2.RTP", "rtp");

  CShuttlerApp app;  // the boxes' caption
  AboutWatchDlg dialog;
  app.m_pMainWnd = &dialog;
  std::atomic<HWND> window{nullptr};
  // This runs on the dialog's thread during OnInitDialog and hands the window to the user thread.
  dialog.onInit = [&](ProbeDlg& d) { window = d.m_hWnd; };
  // The first lambda acts as the user while DoModal runs the dialog on this thread. The second
  // lambda calls GiveUp with the window handle.
  UserThread user(
      [&] {
        ASSERT_TRUE(WaitUntil([&] { return window.load() != nullptr; }));
        const HWND self = window;

        // The window as it opens: no folder yet, Install disabled.
        const auto start = ViewWhen(self, [](const GtkDialogView_t& v) { return v.hasIcon; });
        // The view is taken once the window shows its icon, which OnInitDialog sets. By then the
        // controls carry their starting state.
        ASSERT_TRUE(start);
        Screenshot(self, "shuttler-start");
        EXPECT_EQ(start->title, kCaption);
        EXPECT_TRUE(start->minimizeBox);
        ASSERT_FALSE(start->systemMenu.empty());
        // OnInitDialog appends this item last, after a separator. The GTK menu shows it without
        // the '&' that the menu string holds.
        EXPECT_EQ(start->systemMenu.back(), "About Shuttler...");
        struct Shown {
          int id;
          const char* widget;
          std::string text;
          bool sensitive;
        } shown[] = {
            {IDC_FOLDER, "GtkEntry", "", true},
            {IDC_BROWSE, "GtkButton", "", true},
            {IDC_SEARCH, "GtkButton", kSearchText, true},
            {IDCANCEL, "GtkButton", "Cancel", true},
            {IDOK, "GtkButton", "Install", false},
        };
        // Install is insensitive because this test writes no registry value. The browse button
        // shows an image instead of text, so its text is empty.
        for (const Shown& s : shown) {
          const auto* c = Control(*start, s.id);
          ASSERT_NE(c, nullptr) << s.id;
          EXPECT_EQ(c->widget, s.widget) << s.id;
          EXPECT_EQ(c->text, s.text) << s.id;
          EXPECT_EQ(c->sensitive, s.sensitive) << s.id;
        }
        EXPECT_TRUE(Control(*start, IDC_BROWSE)->hasImage) << "icon 130 on the browse button";
        EXPECT_TRUE(Control(*start, IDOK)->isDefault);
        // The static text and the group frame come first in the view's control list.
        EXPECT_EQ(start->controls[0].text,
                  "Choose the correct Quorvex Online folder below and click \"Install\" to copy/install the "
                  "executable patch. ");
        EXPECT_EQ(start->controls[1].widget, "GtkFrame");
        EXPECT_EQ(start->controls[1].text, "Quorvex Online folder:");

        // The system menu's About item shows the About box, modal to the window.
        EXPECT_TRUE(m_renderer->ChooseSystemMenuItem(self, IDM_ABOUTBOX));
        // The About box runs its own modal loop on the dialog's thread. Its handle appears only
        // once Box::OnInitDialog has run.
        ASSERT_TRUE(WaitUntil([&] { return dialog.about.load() != nullptr; }));
        const HWND about = dialog.about;
        const auto aboutView = ViewWhen(about, [](const GtkDialogView_t&) { return true; });
        ASSERT_TRUE(aboutView);
        EXPECT_EQ(aboutView->title, "About Shuttler");
        EXPECT_TRUE(aboutView->modal);
        EXPECT_TRUE(aboutView->controls[0].hasImage) << "the program icon";
        EXPECT_EQ(aboutView->controls[1].text, "Shuttler Version 1.0");
        std::string error;
        EXPECT_TRUE(m_renderer->SaveScreenshot(nullptr, qx::ui::test::ScreenshotPath("shuttler-about"), &error))
            << error;
        EXPECT_TRUE(m_renderer->ClickControl(about, IDOK));
        // The test waits for the box to be gone so that the next click reaches the main window and
        // not the modal box.
        ASSERT_TRUE(WaitUntil([&] { return !IsWindow(about); }));

        // The scan finds the installation and asks; meanwhile the window
        // shows the scan going on.
        EXPECT_TRUE(m_renderer->ClickControl(self, IDC_SEARCH));
        // The question appears while SearchFolder is inside AfxMessageBox. The scan is paused
        // there, so the view read next still shows the scan's state.
        const auto box = m_renderer->InspectQuestion(10000);
        ASSERT_TRUE(box) << "the scan asks about the installation it found";
        EXPECT_EQ(box->title, "Shuttler");
        EXPECT_EQ(box->text, FoundQuestion(inst));
        EXPECT_EQ(box->buttons, (std::vector<std::string>{"Yes", "No"}));
        EXPECT_EQ(box->ownerTitle, kCaption);
        const auto scanning = m_renderer->InspectDialog(self);
        ASSERT_TRUE(scanning);
        EXPECT_EQ(Control(*scanning, IDC_SEARCH)->text, "...Abort scanning...");
        // SearchFolder writes "Scanning <pattern> Please wait" before it tests each entry.
        EXPECT_EQ(Control(*scanning, IDC_FOLDER)->text.rfind("Scanning ", 0), 0u) << Control(*scanning, IDC_FOLDER)->text;
        // OnSearchDrives disabled these three controls. They stay disabled until ScanDrives
        // finishes.
        for (int id : {IDOK, IDCANCEL, IDC_BROWSE}) EXPECT_FALSE(Control(*scanning, id)->sensitive) << id;
        EXPECT_TRUE(m_renderer->SaveScreenshot(nullptr, qx::ui::test::ScreenshotPath("shuttler-found"), &error))
            << error;
        // Yes makes SearchFolder keep the path and return TRUE up through the recursion.
        // ScanDrives then restores the button text and the controls.
        EXPECT_TRUE(m_renderer->ClickQuestionButton("Yes"));

        // The folder chosen, Install enabled: install.
        const auto chosen = ViewWhen(self, [&](const GtkDialogView_t& v) {
          // On this platform inst.string() already uses '/', which is how Shown writes the folder.
          return Control(v, IDOK)->sensitive && Control(v, IDC_FOLDER)->text == inst.string();
        });
        ASSERT_TRUE(chosen) << "the chosen folder and Install";
        EXPECT_EQ(Control(*chosen, IDC_SEARCH)->text, kSearchText);
        Screenshot(self, "shuttler-chosen");
        // OnOK installs and then ends the dialog with IDOK, which releases DoModal below.
        EXPECT_TRUE(m_renderer->ClickControl(self, IDOK));
      },
      [&] { GiveUp(window); });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  user.Join();

  EXPECT_EQ(Listing(inst / "Patches"), std::vector<std::string>{"V1-1-V1-2.RTP"});
  EXPECT_TRUE(PatcherRecord(inst)) << "the copied patcher was started";
  // The clicks, in order: the About box's OK, the search button, and Install.
  EXPECT_EQ(Texts(TranscriptKind::kClick), (std::vector<std::string>{"OK", kSearchText, "Install"}));
  const auto boxes = Entries(TranscriptKind::kMessageBox);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].answer, "Yes");
  EXPECT_EQ(boxes[0].source, qx::ui::AnswerSource::kTerminal);
}

// Runs Shuttler.exe with `variables` added to the environment (QX_RENDERER
// and DISPLAY among them); returns its exit status and what it wrote.
int RunShuttler(const fs::path& folder, const std::vector<std::string>& variables, std::string* output) {
  // QX_ variables and DISPLAY are dropped here so that only the `variables` argument picks the
  // renderer, the display and the files the program uses.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("QX_", 0) != 0 && entry.rfind("DISPLAY=", 0) != 0) env.push_back(entry);
  }
  env.insert(env.end(), variables.begin(), variables.end());
  std::vector<char*> envp;
  // envp points into the strings of env, so env must stay alive until posix_spawn returns.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = QX_SHUTTLER_EXE;
  char* argv[] = {program.data(), nullptr};
  const fs::path log = folder / "output.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so the program reads nothing from the terminal. Standard
  // output goes to output.txt, and standard error is joined to it below.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const fs::path cwd = fs::current_path();
  // The child takes the working directory it has at spawn time. The process's directory is
  // therefore switched to `folder` for the spawn and restored right after.
  fs::current_path(folder);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
  fs::current_path(cwd);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  // Polls waitpid without blocking for up to 60 seconds. If the child is still running it is
  // killed and then reaped.
  const bool ended = WaitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(60));
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  *output = ReadFile(log);
  // Returns -1 when the spawn failed, when the child timed out, or when it did not exit normally.
  // Otherwise it returns the child's exit status.
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using ShuttlerProgramGtkTest = ShuttlerTest;

// Runs the program on the test display and then on ":999", which cannot be opened. In the second
// case it must fall back to the console and say why.
TEST_F(ShuttlerProgramGtkTest, TheProgramOpensItsWindowOnTheDisplayOrSaysWhyNot) {
  std::string why;
  const std::string display = qx::ui::test::TestDisplay(&why);
  if (display.empty()) GTEST_SKIP() << why;
  const fs::path transcript = Dir() / "transcript.txt";
  // Every run gets its own registry and mounts files and one scripted Cancel click.
  // GSETTINGS_BACKEND=memory keeps GTK's settings in memory.
  const std::string common[] = {"QX_REGISTRY_FILE=" + (Dir() / "registry.reg").string(),
                                "QX_MOUNTS_FILE=" + (Dir() / "mounts").string(), "QX_ANSWERS=Click:Cancel",
                                "QX_TRANSCRIPT=" + transcript.string(), "GSETTINGS_BACKEND=memory"};
  const std::string console = "== " + kCaption + " ==\n";
  struct Case {
    std::string display;
    std::string output;  // how the program's output begins
    bool window;         // shown in a window, not on the console
  } cases[] = {
      {display, "", true},
      {":999", "Shuttler: QX_RENDERER=gtk: GTK cannot open the display :999; using the console\n" + console, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> variables(std::begin(common), std::end(common));
    variables.push_back("QX_RENDERER=gtk");
    variables.push_back("DISPLAY=" + c.display);
    std::string output;
    // Cancel ends the program with exit status 1, whichever renderer showed the window.
    EXPECT_EQ(RunShuttler(Medium(), variables, &output), 1) << c.display << ": cancelled; " << output;
    // The window model goes to the module whichever renderer shows it: the
    // unattended answers and the transcript work the same.
    EXPECT_EQ(output.substr(0, c.output.size()), c.output) << c.display;
    // The console banner and the QX_RENDERER notice appear exactly when the window could not be
    // shown.
    EXPECT_EQ(output.find(console) == std::string::npos, c.window) << c.display << ": " << output;
    EXPECT_EQ(output.find("QX_RENDERER") == std::string::npos, c.window) << c.display << ": " << output;
    // The transcript is the same in both cases: the caption, then the Cancel click.
    EXPECT_EQ(ReadFile(transcript), "caption\t" + kCaption + "\nclick\tCancel\tlist\n") << c.display;
  }
}

}  // namespace
}  // namespace shuttler::test
