// The GTK renderer against a real X server (Xvfb): windows read back from
// their widgets, a user's synthesized clicks, questions, and the choice of
// the renderer. Screenshots land in <build>/screenshots/gtk-*.png.
#include "platform/ui/gtk/gtk_renderer.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/ui/app.h"
#include "platform/ui/console/console_renderer.h"
#include "platform/ui/folder_picker.h"
#include "platform/ui/gtk/gtk_test_support.h"
#include "platform/ui/message_box.h"
#include "platform/ui/renderer_choice.h"
#include "platform/ui/ui_test_support.h"
#include "tests/support/temp_dir.h"

// A picture for the test dialog's icons (testdata/icon.png).
extern const unsigned char kGtkTestIcon[];
extern const std::size_t kGtkTestIconSize;

namespace qx::ui::test {
namespace {

using namespace std::chrono_literals;

// The resource ID under which SetUp registers the test picture as the program's icon; the dialogs
// load it with LoadIcon, and the title bar opens the system menu from it.
constexpr UINT kProgramIcon = 128;

// Scales in double and rounds to nearest with halves away from zero (std::lround), as the renderer
// is expected to turn dialog units into pixels: 364 units across with a cell 7 pixels wide gives
// 364 * 7 / 4 = 637.
int MulDiv(int value, int numerator, int denominator) {
  return static_cast<int>(std::lround(static_cast<double>(value) * numerator / denominator));
}

// Fixture for the GTK tests: the two bases together supply the model's test state, the renderer,
// and the helpers used below (StartRenderer, ViewWhen, Control, Screenshot, GiveUp).
class GtkTest : public UiTest, public GtkRendererTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    // Both icons are registered before the renderer starts, so the program icon and the browse
    // button's icon can be drawn from the first view.
    RegisterIconImage(kProgramIcon, std::string(reinterpret_cast<const char*>(kGtkTestIcon), kGtkTestIconSize));
    RegisterIconImage(kBrowseIcon, std::string(reinterpret_cast<const char*>(kGtkTestIcon), kGtkTestIconSize));
    std::string why;
    // Without a display or a loadable module no renderer starts; the test is skipped with the
    // reason instead of failing.
    if (!StartRenderer(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    // The renderer is stopped before UiTest tears down, the reverse of SetUp's order.
    StopRenderer();
    UiTest::TearDown();
  }

  // A test dialog made without a loop of its own, shown, with icons and the
  // About item, once its window is on the screen.
  GtkDialogView_t ShowModeless(TestDialog& dialog) {
    EXPECT_TRUE(dialog.Create(kTestDialog));
    // TRUE sets the big icon, FALSE the small one; the view's hasIcon waited for below comes from
    // these.
    dialog.SetIcon(LoadIcon(kProgramIcon), TRUE);
    dialog.SetIcon(LoadIcon(kProgramIcon), FALSE);
    // FALSE gives the menu in use, so the appended items show in the window's system menu rather
    // than in a reset copy.
    CMenu* menu = dialog.GetSystemMenu(FALSE);
    menu->AppendMenu(MF_SEPARATOR);
    menu->AppendMenu(MF_STRING, kIdmAbout, "&About Test...");
    // Polls the renderer until the view reports an icon; on a timeout the test fails and an empty
    // view is returned so the caller can go on.
    auto view = ViewWhen(dialog, [](const GtkDialogView_t& v) { return v.hasIcon; });
    EXPECT_TRUE(view) << "the window did not appear";
    return view.value_or(GtkDialogView_t{});
  }
};

TEST_F(GtkTest, TheWindowIsLaidOutFromTheTemplateInTheFontsCell) {
  TestDialog dialog;
  const GtkDialogView_t view = ShowModeless(dialog);
  Screenshot(dialog, "gtk-test-window");

  EXPECT_EQ(view.title, "Test Window");
  EXPECT_TRUE(view.minimizeBox);
  // No other window of the program is shown, so nothing makes this one modal.
  EXPECT_FALSE(view.modal) << "the program's first window";
  // The model's own items plus the separator and About item that ShowModeless appends; labels are
  // shown without their '&'.
  EXPECT_EQ(view.systemMenu, (std::vector<std::string>{"Move", "Minimize", "-", "Close", "-", "About Test..."}));
  // The cell of a desktop font: a few pixels wide, a line high.
  EXPECT_GE(view.baseX, 4);
  EXPECT_LE(view.baseX, 16);
  EXPECT_GE(view.baseY, 10);
  EXPECT_LE(view.baseY, 32);
  // The template's 364 x 284 dialog units scaled by the cell: with a 7 x 15 cell, 364 * 7 / 4 =
  // 637 wide and 284 * 15 / 8 = 532.5, rounded to 533, high.
  EXPECT_EQ(view.width, MulDiv(364, view.baseX, 4));
  EXPECT_EQ(view.height, MulDiv(284, view.baseY, 8));

  // Every control at its dialog-unit place, in the widget that shows its kind.
  const auto tmpl = FindDialogTemplate(kTestDialog);
  ASSERT_TRUE(tmpl);
  // Expected widget type, text with '&' marks removed, and the lower-case mnemonic letter (0 for
  // none).
  struct Shown {
    int id;
    const char* widget;
    const char* text;
    char mnemonic;
  } shown[] = {
      {kText, "GtkTextView", "", 0},
      {kStatus, "GtkLabel", "Ready.", 0},
      {kProgress, "GtkProgressBar", "", 0},
      {kCloseWhenDone, "GtkCheckButton", "Close when done", 'd'},
      {IDCANCEL, "GtkButton", "Cancel", 'c'},
      {IDOK, "GtkButton", "Start", 's'},
      {kBrowse, "GtkButton", "", 0},
  };
  // As many widgets as template controls: none dropped and none added.
  ASSERT_EQ(view.controls.size(), tmpl->controls.size());
  for (const Shown& s : shown) {
    const GtkControlView_t* c = Control(view, s.id);
    ASSERT_NE(c, nullptr) << s.id;
    EXPECT_EQ(c->widget, s.widget) << s.id;
    EXPECT_EQ(c->text, s.text) << s.id;
    EXPECT_EQ(c->mnemonic, s.mnemonic) << s.id;
    EXPECT_TRUE(c->visible && c->sensitive) << s.id;
    // The control's template rectangle; x and width scale by baseX / 4, y and height by baseY / 8.
    const DialogControl_t& t = *std::find_if(tmpl->controls.begin(), tmpl->controls.end(),
                                             [&](const DialogControl_t& d) { return d.id == s.id; });
    EXPECT_EQ(c->x, MulDiv(t.x, view.baseX, 4)) << s.id;
    EXPECT_EQ(c->y, MulDiv(t.y, view.baseY, 8)) << s.id;
    EXPECT_EQ(c->width, MulDiv(t.cx, view.baseX, 4)) << s.id << " is as wide as its place";
    EXPECT_EQ(c->height, MulDiv(t.cy, view.baseY, 8)) << s.id << " is as high as its place";
  }
  EXPECT_TRUE(Control(view, IDOK)->isDefault);
  EXPECT_FALSE(Control(view, IDCANCEL)->isDefault);
  // The browse button has no text; its icon is what it shows.
  EXPECT_TRUE(Control(view, kBrowse)->hasImage) << "the icon button shows its icon";
  dialog.DestroyWindow();
}

TEST_F(GtkTest, EveryChangeOfTheModelIsShown) {
  TestDialog dialog;
  ShowModeless(dialog);
  // CreatePointFontIndirect takes lfHeight in tenths of a point, so 100 is 10 points, read back
  // below as the Pango description "Arial Semi-Bold 10".
  CFont font;
  LOGFONTA description;
  description.lfHeight = 100;
  description.lfWeight = FW_SEMIBOLD;
  std::snprintf(description.lfFaceName, LF_FACESIZE, "Arial");
  font.CreatePointFontIndirect(&description);

  // Each optional field is checked only when it is set; the cases list only what their change
  // should affect.
  struct Case {
    const char* what;
    std::function<void(TestDialog&)> change;
    int id;  // 0: the window itself
    std::optional<std::string> text;
    std::optional<bool> sensitive, visible, active;
    std::optional<double> fraction;
    std::optional<std::string> font;
    std::optional<int> width;
  } cases[] = {
      {"status line", [](TestDialog& d) { d.SetDlgItemText(kStatus, "Downloading V1-V2.RTP"); }, kStatus,
       "Downloading V1-V2.RTP"},
      {"status line in the system's code page",
       [](TestDialog& d) { d.SetDlgItemText(kStatus, "Fran\xE7" "ais \x80 5"); }, kStatus, "Fran\xC3\xA7" "ais \xE2\x82\xAC 5"},
      {"32-bit range and position",
       [](TestDialog& d) {
         auto* bar = static_cast<CProgressCtrl*>(d.GetDlgItem(kProgress));
         // Position 500000 in a range of 0..2000000 fills 500000 / 2000000 = 0.25 of the bar.
         bar->SetRange32(0, 2000000);
         bar->SetPos(500000);
       },
       kProgress, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0.25},
      {"position past the end stays full",
       [](TestDialog& d) { static_cast<CProgressCtrl*>(d.GetDlgItem(kProgress))->SetPos(3000000); }, kProgress,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1.0},
      {"button disabled", [](TestDialog& d) { d.GetDlgItem(IDOK)->EnableWindow(FALSE); }, IDOK, std::nullopt, false},
      {"button text and mnemonic", [](TestDialog& d) { d.SetDlgItemText(IDCANCEL, "&Close"); }, IDCANCEL, "Close",
       true},
      {"a literal ampersand", [](TestDialog& d) { d.SetDlgItemText(IDOK, "R&&D_1"); }, IDOK, "R&D_1"},
      {"check box checked", [](TestDialog& d) { d.CheckDlgButton(kCloseWhenDone, BST_CHECKED); }, kCloseWhenDone,
       std::nullopt, std::nullopt, std::nullopt, true},
      {"control hidden", [](TestDialog& d) { d.GetDlgItem(kBrowse)->ShowWindow(SW_HIDE); }, kBrowse, std::nullopt,
       std::nullopt, false},
      {"text view content", [](TestDialog& d) { d.SetDlgItemText(kText, "Patch notes\r\n- faster"); }, kText,
       "Patch notes\r\n- faster"},
      {"text view font", [&font](TestDialog& d) { d.GetDlgItem(kText)->SetFont(&font); }, kText, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, "Arial Semi-Bold 10"},
      {"control moved and shrunk", [](TestDialog& d) { d.GetDlgItem(kText)->MoveWindow(0, 0, 1, 1); }, kText,
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 1},
  };
  // The cases run in order on one dialog, each on top of the ones before: the past-the-end
  // position relies on the 32-bit range set before it, and the mnemonic checks after the loop rely
  // on the "&Close" and "R&&D_1" texts.
  for (const Case& c : cases) {
    c.change(dialog);
    // Flush returns once the change is shown, so InspectDialog reads this change and not an older
    // state.
    m_renderer->Flush();
    const auto view = m_renderer->InspectDialog(dialog);
    ASSERT_TRUE(view) << c.what;
    const GtkControlView_t* shown = Control(*view, c.id);
    ASSERT_NE(shown, nullptr) << c.what;
    if (c.text) {
      EXPECT_EQ(shown->text, *c.text) << c.what;
    }
    if (c.sensitive) {
      EXPECT_EQ(shown->sensitive, *c.sensitive) << c.what;
    }
    if (c.visible) {
      EXPECT_EQ(shown->visible, *c.visible) << c.what;
    }
    if (c.active) {
      EXPECT_EQ(shown->active, *c.active) << c.what;
    }
    if (c.fraction) {
      EXPECT_NEAR(shown->fraction, *c.fraction, 1e-9) << c.what;
    }
    if (c.font) {
      EXPECT_EQ(shown->font, *c.font) << c.what;
    }
    if (c.width) {
      EXPECT_EQ(shown->width, *c.width) << c.what;
    }
  }
  // "&Close" gives 'c'; "R&&D_1" is a literal ampersand and so gives no mnemonic.
  EXPECT_EQ(Control(*m_renderer->InspectDialog(dialog), IDCANCEL)->mnemonic, 'c');
  EXPECT_EQ(Control(*m_renderer->InspectDialog(dialog), IDOK)->mnemonic, 0) << "'&&' is no mnemonic";

  dialog.SetWindowText("Test Window - V1");
  dialog.EnableWindow(FALSE);
  m_renderer->Flush();
  auto view = m_renderer->InspectDialog(dialog);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->title, "Test Window - V1");
  EXPECT_FALSE(view->sensitive);
  dialog.ShowWindow(SW_HIDE);
  m_renderer->Flush();
  EXPECT_FALSE(m_renderer->InspectDialog(dialog)->visible);
  dialog.DestroyWindow();
  m_renderer->Flush();
  // Once the dialog is destroyed the renderer has no window for the handle, so InspectDialog gives
  // nothing.
  EXPECT_FALSE(m_renderer->InspectDialog(dialog)) << "the window goes with the dialog";
}

TEST_F(GtkTest, TheWindowIsShownWhileTheProgramsThreadIsBusy) {
  // A long step that does not pump its messages: the window still shows its
  // changes (GTK does not wait for the program's thread).
  TestDialog dialog;
  std::vector<std::string> seen;
  // The work runs from a posted message, so it starts only once the modal loop pumps, not inside
  // initialisation.
  dialog.onInit = [](TestDialog& d) { d.PostMessage(WM_USER + 1); };
  // The handler keeps the program's thread until all three steps are done, so each ViewWhen
  // succeeds only if GTK shows the changes without that thread pumping.
  dialog.onUser = [&](TestDialog& d, UINT, WPARAM, LPARAM) -> LRESULT {
    auto* bar = static_cast<CProgressCtrl*>(d.GetDlgItem(kProgress));
    bar->SetRange32(0, 1000);
    for (int step = 1; step <= 3; ++step) {
      d.SetDlgItemText(kStatus, "Patching file " + std::to_string(step) + " of 3");
      // Positions 333, 666 and 999 of 1000.
      bar->SetPos(step * 333);
      const auto view = ViewWhen(d, [&](const GtkDialogView_t& v) {
        const GtkControlView_t* status = Control(v, kStatus);
        return status && status->text == "Patching file " + std::to_string(step) + " of 3";
      });
      // Only views that reached the step's text are recorded, so a step not shown in time leaves
      // the list short of three.
      if (view) seen.push_back(Control(*view, kStatus)->text);
      if (step == 2) Screenshot(d, "gtk-busy-program");
    }
    d.EndDialog(IDOK);
    return 0;
  };
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(seen, (std::vector<std::string>{"Patching file 1 of 3", "Patching file 2 of 3", "Patching file 3 of 3"}));
}

TEST_F(GtkTest, AUsersClicksMenuAndCloseBoxReachTheDialog) {
  TestDialog dialog;
  // Shared between the dialog's thread, which sets it in onInit, and the user thread, which waits
  // for it.
  std::atomic<HWND> window{nullptr};
  std::atomic<bool> aboutShown{false}, aboutClosed{false};
  GtkDialogView_t aboutView;
  dialog.onInit = [&](TestDialog& d) {
    d.SetIcon(LoadIcon(kProgramIcon), FALSE);  // the system menu opens from the icon
    CMenu* menu = d.GetSystemMenu(FALSE);
    menu->AppendMenu(MF_SEPARATOR);
    menu->AppendMenu(MF_STRING, kIdmAbout, "&About Test...");
    // Disabled so that the user's click on it, made below, must reach no handler and leave no
    // click in the transcript.
    d.GetDlgItem(IDOK)->EnableWindow(FALSE);
    window = d.m_hWnd;
  };
  // Opens the About box modally from inside the system command and returns only after it closed.
  dialog.onSysCommand = [&](TestDialog&, UINT) {
    TestDialog about(kAboutDialog);
    std::thread reader;
    about.onInit = [&](TestDialog& a) {
      const HWND self = a.m_hWnd;
      // The user reads the box and presses its OK button.
      reader = std::thread([&, self] {
        if (auto v = ViewWhen(self, [](const GtkDialogView_t&) { return true; })) aboutView = *v;
        std::string error;
        EXPECT_TRUE(m_renderer->SaveScreenshot(nullptr, ScreenshotPath("gtk-about-box"), &error)) << error;
        aboutShown = true;
        EXPECT_TRUE(m_renderer->ClickControl(self, IDOK));
        // If the click did not close the box, it is ended with -2 so the test cannot hang and the
        // IDOK expectation fails instead.
        if (!WaitUntil([&] { return !IsWindow(self); })) EndDialog(self, -2);
      });
    };
    EXPECT_EQ(about.DoModal(), IDOK);
    reader.join();
    aboutClosed = true;
  };
  UserThread user([&] {
    ASSERT_TRUE(WaitUntil([&] { return window.load() != nullptr; }));
    const HWND self = window;
    ASSERT_TRUE(ViewWhen(self, [](const GtkDialogView_t&) { return true; }));
    // The model keeps the check; the widget is expected to follow it, checked further on.
    EXPECT_TRUE(m_renderer->ClickControl(self, kCloseWhenDone));
    // The click itself succeeds since the widget is on the screen; the model ignores it because
    // the button is disabled.
    EXPECT_TRUE(m_renderer->ClickControl(self, IDOK)) << "clicked, but disabled: nothing happens";
    EXPECT_TRUE(m_renderer->ChooseSystemMenuItem(self, kIdmAbout));
    EXPECT_TRUE(WaitUntil([&] { return aboutShown.load() && aboutClosed.load(); }));
    // Polled, since the check reaches the widget only after the model has handled the click.
    EXPECT_TRUE(WaitUntil([&] {
      const auto v = m_renderer->InspectDialog(self);
      return v && Control(*v, kCloseWhenDone)->active;
    })) << "the check box shows the model's check";
    EXPECT_TRUE(m_renderer->ClickCloseBox(self));
    EXPECT_TRUE(WaitUntil([&] { return !IsWindow(self); }));
  }, [&] { GiveUp(window); });
  // The close box sends SC_CLOSE, WM_CLOSE and then the Cancel command, so the dialog ends with
  // IDCANCEL.
  EXPECT_EQ(dialog.DoModal(), IDCANCEL) << "the close box closes as Cancel";
  user.Join();

  // The close box: WM_SYSCOMMAND SC_CLOSE, WM_CLOSE, then the Cancel command.
  EXPECT_EQ(dialog.Events(), (std::vector<std::string>{"init", "command 1010", "syscommand 16", "syscommand 61536",
                                                        "command 2", "cancel", "destroy"}));
  // Read from the About box while it was open; it is modal because the test window was shown when
  // it appeared.
  EXPECT_EQ(aboutView.title, "About Test");
  EXPECT_TRUE(aboutView.modal) << "modal to the window it came from";
  const auto clicks = CTranscript::Instance().Entries(TranscriptKind::kClick);
  // Two clicks, the check box and the About box's OK; the disabled OK of the test window is not
  // recorded.
  ASSERT_EQ(clicks.size(), 2u) << "the disabled button's click is no click";
  EXPECT_EQ(clicks[0].text, "Close when done");
  EXPECT_EQ(clicks[0].source, AnswerSource::kTerminal);
  EXPECT_EQ(clicks[1].text, "OK");
  // The close box is recorded once, under the closed window's title and the renderer's "terminal"
  // source.
  const auto closes = CTranscript::Instance().Entries(TranscriptKind::kClose);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].text, "Test Window");
  EXPECT_EQ(closes[0].source, AnswerSource::kTerminal);
}

TEST_F(GtkTest, EnterPressesTheDefaultButtonAndEscapeCancels) {
  struct Case {
    const char* key;
    std::string event;  // what the dialog sees
    INT_PTR result;
  } cases[] = {{"Return", "ok", IDOK}, {"KP_Enter", "ok", IDOK}, {"Escape", "cancel", IDCANCEL}};
  // A fresh dialog for each key, since every key ends the dialog it is pressed on.
  for (const Case& c : cases) {
    TestDialog dialog;
    std::atomic<HWND> window{nullptr};
    // No push button has the focus: Enter is the default button's.
    dialog.onInit = [&](TestDialog& d) { window = d.m_hWnd; };
    UserThread user(
        [&] {
          ASSERT_TRUE(WaitUntil([&] { return window.load() != nullptr; }));
          // The key is pressed only once the window is on the screen, or it would have nowhere to
          // go.
          ASSERT_TRUE(ViewWhen(window, [](const GtkDialogView_t&) { return true; }));
          EXPECT_TRUE(m_renderer->PressKey(window, c.key)) << c.key;
          EXPECT_TRUE(WaitUntil([&] { return !IsWindow(window); })) << c.key << " ends the dialog";
        },
        [&] { GiveUp(window); });
    EXPECT_EQ(dialog.DoModal(), c.result) << c.key;
    user.Join();
    const auto events = dialog.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), c.event), events.end()) << c.key;
    // "command 1010" is what the check-box click produced in the test above; its absence shows the
    // key went to the default button or to Cancel and not to another control.
    EXPECT_EQ(std::count(events.begin(), events.end(), "command 1010"), 0) << c.key;
  }
}

TEST_F(GtkTest, EveryMessageBoxButtonSetIsAnsweredByAClick) {
  TestDialog owner;
  ShowModeless(owner);
  // The application's name becomes each message box's caption, checked as the title below.
  CWinApp app("Test Program");
  struct Case {
    UINT type;
    std::vector<std::string> buttons;
    const char* click;
    int answer;
    // Only boxes with a Cancel button, or an OK-only box, get a close box; Yes/No has none.
    bool closable;
  } cases[] = {
      {MB_OK | MB_ICONEXCLAMATION, {"OK"}, "OK", IDOK, true},
      {MB_YESNO | MB_ICONQUESTION, {"Yes", "No"}, "No", IDNO, false},
      {MB_OKCANCEL, {"OK", "Cancel"}, "Cancel", IDCANCEL, true},
      {MB_RETRYCANCEL | MB_ICONHAND, {"Retry", "Cancel"}, "Retry", IDRETRY, true},
  };
  // Quotes and an ampersand, to show the text reaches the box as it is, with no mnemonic handling.
  const std::string text = "Quorvex.exe did not complete its operations last time you ran it.\n\nNOTE! \"Cancel\" & more";
  for (const Case& c : cases) {
    const std::string name = ButtonSetName(c.type);
    UserThread user([&] {
      // Waits up to 5 seconds for the box asked on the other thread to appear.
      const auto box = m_renderer->InspectQuestion(5000);
      ASSERT_TRUE(box) << name;
      EXPECT_FALSE(box->folderChooser);
      EXPECT_EQ(box->title, "Test Program") << name;
      EXPECT_EQ(box->text, text) << name;
      EXPECT_EQ(box->buttons, c.buttons) << name;
      EXPECT_TRUE(box->modal) << name;
      // AfxMessageBox is given no owner, yet the box is modal to the program's shown window.
      EXPECT_EQ(box->ownerTitle, "Test Window") << name;
      EXPECT_EQ(box->closable, c.closable) << name;
      if (c.answer == IDNO) {
        std::string error;
        EXPECT_TRUE(m_renderer->SaveScreenshot(nullptr, ScreenshotPath("gtk-message-box"), &error)) << error;
      }
      EXPECT_TRUE(m_renderer->ClickQuestionButton(c.click)) << name;
    }, [this] { GiveUp(nullptr); });
    int answer = 0;
    // Asked from another thread than the window's, as the download worker may.
    OnOtherThread([&] { answer = AfxMessageBox(text, c.type); });
    user.Join();
    EXPECT_EQ(answer, c.answer) << name;
    // The last entry is the box just answered: its button set by name, the clicked label, and the
    // terminal as source.
    const auto boxes = CTranscript::Instance().Entries(TranscriptKind::kMessageBox);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().buttons, name);
    EXPECT_EQ(boxes.back().answer, c.click);
    EXPECT_EQ(boxes.back().source, AnswerSource::kTerminal) << name;
  }
  // A wait of 0 only looks; nothing is left open after every case was answered.
  EXPECT_FALSE(m_renderer->InspectQuestion(0)) << "every box went away";

  // The answers list still comes first: no box is shown for its answer.
  CAnswerList::Instance().Set({"Yes"});
  // The list's "Yes" answers the box before any is shown, so no user thread is needed.
  EXPECT_EQ(AfxMessageBox("Continue?", MB_YESNO), IDYES);
  EXPECT_EQ(CTranscript::Instance().Entries(TranscriptKind::kMessageBox).back().source, AnswerSource::kList);
  owner.DestroyWindow();
}

TEST_F(GtkTest, TheFolderChooserIsAnsweredOrCancelled) {
  TestDialog owner;
  ShowModeless(owner);
  qx::test::TempDir dir;
  // The folder the chooser is pointed at and whose path BrowseForFolder must return.
  std::filesystem::create_directory(dir / "Quorvex Online");
  const std::string title = "Select the folder where Quorvex Online is installed:";
  {
    UserThread user([&] {
      const auto chooser = m_renderer->InspectQuestion(5000);
      ASSERT_TRUE(chooser);
      EXPECT_TRUE(chooser->folderChooser);
      EXPECT_EQ(chooser->title, title);
      // The chooser's buttons in the order shown, Cancel first.
      EXPECT_EQ(chooser->buttons, (std::vector<std::string>{"Cancel", "OK"}));
      EXPECT_EQ(chooser->ownerTitle, "Test Window") << "modal to the program's window even without an owner";
      EXPECT_TRUE(m_renderer->SetChooserFolder(dir / "Quorvex Online"));
      std::this_thread::sleep_for(300ms);  // the chooser lists the folder in the background
      Screenshot(nullptr, "gtk-folder-chooser");
      EXPECT_TRUE(m_renderer->ClickQuestionButton("OK"));
    }, [this] { GiveUp(nullptr); });
    // OK returns the folder the chooser was pointed at.
    EXPECT_EQ(BrowseForFolder(title), std::optional<std::string>(dir / "Quorvex Online"));
  }
  {
    UserThread user([&] {
      ASSERT_TRUE(m_renderer->InspectQuestion(5000));
      EXPECT_TRUE(m_renderer->ClickQuestionButton("Cancel"));
    }, [this] { GiveUp(nullptr); });
    // Cancel gives no folder.
    EXPECT_EQ(BrowseForFolder(title), std::nullopt);
  }
  const auto folders = CTranscript::Instance().Entries(TranscriptKind::kFolder);
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].answer, dir / "Quorvex Online");
  // A cancelled chooser is recorded with the answer "Cancel".
  EXPECT_EQ(folders[1].answer, "Cancel");
  EXPECT_EQ(folders[1].source, AnswerSource::kTerminal);
  owner.DestroyWindow();
}

// ---------------------------------------------------------------------------
// The choice of the renderer

// Runs InstallRenderer with the given variables; returns what it wrote to
// standard error.
std::string InstallWith(const char* renderer, const char* display, std::shared_ptr<CRenderer>* installed) {
  // A null value unsets the variable; an empty string sets it empty, which the cases treat
  // differently from unset.
  auto set = [](const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  };
  set("QX_RENDERER", renderer);
  set("DISPLAY", display);
  ::unsetenv("WAYLAND_DISPLAY");
  qx::test::TempDir dir;
  const std::string errors = dir / "stderr";
  // Flushed before the redirection so output buffered earlier does not land in the file.
  std::fflush(stderr);
  // Saves standard error so it can be restored once InstallRenderer has run.
  const int saved = ::dup(2);
  const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(file, 2);
  ::close(file);
  *installed = InstallRenderer("Program");
  // Flushed again so what InstallRenderer wrote reaches the file before standard error is
  // restored.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::unsetenv("QX_RENDERER");
  // The captured messages, compared in full by the caller; an empty string means nothing was
  // written.
  std::ifstream in(errors);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using RendererChoiceTest = UiTest;

TEST_F(RendererChoiceTest, TheEnvironmentChoosesAndAForcedGtkSaysWhyItCannot) {
  std::string why;
  // An empty name means no display is at hand, and the test is skipped with the reason.
  const std::string display = TestDisplay(&why);
  if (display.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* renderer;
    const char* display;
    bool gtk;
    const char* message;  // on standard error
  } cases[] = {
      {nullptr, nullptr, false, ""},
      {"", nullptr, false, ""},
      {nullptr, display.c_str(), true, ""},
      {"console", display.c_str(), false, ""},
      {"gtk", display.c_str(), true, ""},
      {"gtk", nullptr, false,
       "Program: QX_RENDERER=gtk: no display ($DISPLAY and $WAYLAND_DISPLAY are not set); using the console\n"},
      {"qt", nullptr, false, "Program: QX_RENDERER=qt is neither console nor gtk\n"},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.renderer ? c.renderer : "(unset)") + " on " + (c.display ? c.display : "no display");
    std::shared_ptr<CRenderer> installed;
    EXPECT_EQ(InstallWith(c.renderer, c.display, &installed), c.message) << label;
    EXPECT_EQ(GetRenderer(), installed) << label;
    // Exactly one of the two renderers is installed in each case: GTK when a display is chosen or
    // forced and present, the console otherwise.
    EXPECT_EQ(dynamic_cast<CGtkRenderer*>(installed.get()) != nullptr, c.gtk) << label;
    EXPECT_EQ(dynamic_cast<CConsoleRenderer*>(installed.get()) != nullptr, !c.gtk) << label;
    // Cleared so the next case installs into an empty slot.
    SetRenderer(nullptr);
  }
}

TEST(GtkModuleTest, AMissingModuleIsReportedWithItsPlace) {
  std::string error;
  EXPECT_EQ(LoadGtkRenderer("/nonexistent/qxgtk.so", &error), nullptr);
  // rfind from position 0 is a prefix test: the message starts with the path that failed to load.
  EXPECT_EQ(error.rfind("cannot load /nonexistent/qxgtk.so: ", 0), 0u) << error;
  const auto candidates = GtkModuleCandidates();
  // At least two places are tried; the first is named qxgtk.so and the last one exists in this
  // build.
  ASSERT_GE(candidates.size(), 2u) << "beside the program, then the build's";
  EXPECT_EQ(std::filesystem::path(candidates[0]).filename(), "qxgtk.so");
  EXPECT_TRUE(std::filesystem::exists(candidates.back())) << candidates.back();
}

}  // namespace
}  // namespace qx::ui::test
