// The patcher's window (dialog 102) in the GTK renderer, under Xvfb: driven
// through its progress interface as a patch run drives it, each state read
// back from the widgets and saved as <build>/screenshots/patcher-*.png; a
// user's Cancel answered in the GTK question box. Skipped where Xvfb is
// missing.
#include <atomic>
#include <thread>

#include "patcher/app/patcher_dlg.h"
#include "patcher/app/patcher_dlg_test_support.h"
#include "patcher/net/transfer_progress.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/ui/gtk/gtk_test_support.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/transcript.h"
#include "tests/support/process_state.h"
#include "tests/support/test_files.h"
#include "tests/support/test_installation.h"

namespace {

using qx::test::RunInPatcherWindow;
using qx::ui::GtkControlView_t;
using qx::ui::GtkDialogView_t;
using qx::ui::TranscriptKind;
using qx::ui::test::UserThread;
using qx::ui::test::WaitUntil;

class PatcherWindowGtkTest : public qx::test::ProcessStateTest, public qx::ui::test::GtkRendererTest {
 protected:
  void SetUp() override {
    ProcessStateTest::SetUp();
    std::string why;
    if (!StartRenderer(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    StopRenderer();
    ProcessStateTest::TearDown();
  }

  // What the window shows once `ready` holds (the model's change has reached
  // the widgets); fails the test when it never does.
  GtkDialogView_t Shown(HWND dialog, const std::string& state,
                        const std::function<bool(const GtkDialogView_t&)>& ready) {
    const auto view = ViewWhen(dialog, ready);
    EXPECT_TRUE(view) << state << ": the window does not show it";
    if (!view) return {};
    Screenshot(dialog, "patcher-" + state);
    return *view;
  }

  static std::string Text(const GtkDialogView_t& view, int id) {
    const GtkControlView_t* c = Control(view, id);
    return c ? c->text : "(no control)";
  }

  qx::test::TestInstallation m_install;
};

// The states a run goes through, each shown by the window as the progress
// interface sets it. The window makes its whole start-up (local patches with
// their notes, so no server is asked).
TEST_F(PatcherWindowGtkTest, EachStateOfARunIsShownAsTheProgressInterfaceSetsIt) {
  qx::test::WriteFile(m_install / "version.id", "15.1\r\n");
  qx::test::WriteFile(m_install / "cd_image/data/patcher/Quorvexpatcher.url", "http://127.0.0.1:1/patch.html\r\n");
  for (const char* extension : {"RTP", "RES", "CHK", "SIG"}) {
    qx::test::WriteFile(m_install / "Patches/V15-1-V15-2." + extension, "x");
  }
  const std::string notesText =
      "Version 15.2\r\n\r\n- The harbour of Tarsis is open again.\r\n- Faster loading of the world map.\r\n"
      "- Fixed: trade windows stayed open after a disconnect.\r\n";
  qx::test::WriteFile(m_install / "Patches/Changes.txt", notesText);

  const auto run = [&](CQuorvexPatcherDlg& a_rDialog) {
    const HWND self = a_rDialog.m_hWnd;

    // As the run starts: the notes in the text view, both buttons off.
    const GtkDialogView_t start = Shown(self, "start", [&](const GtkDialogView_t& v) {
      return v.hasIcon && Text(v, IDC_TEXTVIEW).find("harbour of Tarsis") != std::string::npos &&
             !Control(v, IDCANCEL)->sensitive;
    });
    EXPECT_EQ(start.title, "QuorvexPatcher");
    EXPECT_TRUE(start.minimizeBox);
    ASSERT_FALSE(start.systemMenu.empty());
    EXPECT_EQ(start.systemMenu.back(), "About QuorvexPatcher...");
    struct Control_t {
      int id;
      const char* widget;
      const char* text;
      char mnemonic;
      bool sensitive;
    } controls[] = {
        {IDC_BROWSER, "GtkBox", "", 0, true},
        {IDC_TEXTVIEW, "GtkTextView", "", 0, true},
        {IDC_STATUS_LABEL, "GtkLabel", "Current status:", 0, true},
        {IDC_PROGRESS_LABEL, "GtkLabel", "Progress:", 0, true},
        {IDC_PROGRESS, "GtkProgressBar", "", 0, true},
        {IDC_CLOSE_WHEN_DONE, "GtkCheckButton", "Close when done with patching.", 'd', true},
        {IDCANCEL, "GtkButton", "Cancel", 'c', false},
        {IDOK, "GtkButton", "Start Patching!", 's', false},
    };
    for (const Control_t& c : controls) {
      const GtkControlView_t* shown = Control(start, c.id);
      ASSERT_NE(shown, nullptr) << c.id;
      EXPECT_EQ(shown->widget, c.widget) << c.id;
      if (c.id != IDC_TEXTVIEW) {
        EXPECT_EQ(shown->text, c.text) << c.id;
      }
      EXPECT_EQ(shown->mnemonic, c.mnemonic) << c.id;
      EXPECT_EQ(shown->sensitive, c.sensitive) << c.id;
    }
    EXPECT_EQ(Text(start, IDC_TEXTVIEW), a_rDialog.GetDlgItem(IDC_TEXTVIEW)->GetWindowText());
    EXPECT_EQ(Control(start, IDC_TEXTVIEW)->font, "Arial Semi-Bold 10");
    EXPECT_EQ(Control(start, IDC_BROWSER)->width, 1) << "the unused web view shrunk to a pixel";
    EXPECT_TRUE(Control(start, IDOK)->isDefault);
    EXPECT_FALSE(Control(start, IDC_CLOSE_WHEN_DONE)->active);

    // Downloading: the worker's range and position, the timer's status line.
    TransferProgress& progress = GetTransferProgress();
    progress.SetCurrentFileText("Patches\\V15-1-V15-2.RTP");
    progress.bytesTotal = 2000000;
    progress.bytesDone = 500000;
    a_rDialog.SendMessage(WM_PATCHER_DOWNLOADSTART);
    // From the worker's thread, as the transfer reports.
    std::thread worker([self] {
      ::PostMessageA(self, WM_PATCHER_SETRANGE, 0, 2000000);
      ::PostMessageA(self, WM_PATCHER_SETPOS, 500000, 0);
    });
    worker.join();
    qx::ui::PumpWaitingMessages();
    a_rDialog.SendMessage(WM_TIMER, TIMER_DOWNLOAD_PROGRESS);
    const std::string downloading = a_rDialog.GetStatusText();
    EXPECT_EQ(downloading.rfind("Patches\\V15-1-V15-2.RTP ( 488 KB / 1953 KB ) Time left:", 0), 0u) << downloading;
    const GtkDialogView_t download = Shown(self, "download", [&](const GtkDialogView_t& v) {
      return Text(v, IDC_STATUS) == downloading;
    });
    EXPECT_NEAR(Control(download, IDC_PROGRESS)->fraction, 0.25, 1e-9);

    // Applying the resource patch: the fraction callback.
    a_rDialog.GetProgressCtrl().SetRange32(0, 1000);
    qx::test::PatcherDlgAccess::StatusSuffix(a_rDialog) = "from V15-1-V15-2.RES";
    CQuorvexPatcherDlg::PatchDatabaseProgress(0.5f);
    const GtkDialogView_t database = Shown(self, "database", [&](const GtkDialogView_t& v) {
      return Text(v, IDC_STATUS) == "Patching resourcedatabase ( 50.0 % ) from V15-1-V15-2.RES";
    });
    EXPECT_NEAR(Control(database, IDC_PROGRESS)->fraction, 0.5, 1e-9);

    // Done: the buttons as the end of a run leaves them.
    a_rDialog.SetStatusText(qx::patcher::LoadPatcherString(IDS_PATCHING_DONE));
    a_rDialog.GetProgressCtrl().SetPos(1000);
    a_rDialog.SetDlgItemText(IDOK, "Start Quorvex Online");
    a_rDialog.GetDlgItem(IDOK)->EnableWindow(TRUE);
    a_rDialog.SetDlgItemText(IDCANCEL, "&Close");
    a_rDialog.GetDlgItem(IDCANCEL)->EnableWindow(TRUE);
    const GtkDialogView_t done = Shown(self, "done", [&](const GtkDialogView_t& v) {
      return Text(v, IDC_STATUS) == "Patching all done." && Control(v, IDOK)->sensitive;
    });
    EXPECT_NEAR(Control(done, IDC_PROGRESS)->fraction, 1.0, 1e-9);
    EXPECT_EQ(Text(done, IDOK), "Start Quorvex Online");
    EXPECT_EQ(Text(done, IDCANCEL), "Close");
    EXPECT_EQ(Control(done, IDCANCEL)->mnemonic, 'c');

    // The user presses Close and says No to the question: the window stays.
    std::atomic<bool> answered{false};
    UserThread user(
        [&] {
          EXPECT_TRUE(m_renderer->ClickControl(self, IDCANCEL));
          const auto box = m_renderer->InspectQuestion(5000);
          ASSERT_TRUE(box);
          EXPECT_EQ(box->title, "QuorvexPatcher");
          EXPECT_EQ(box->text, "Are you sure you want to cancel ?");
          EXPECT_EQ(box->buttons, (std::vector<std::string>{"Yes", "No"}));
          EXPECT_EQ(box->ownerTitle, "QuorvexPatcher");
          std::string error;
          EXPECT_TRUE(m_renderer->SaveScreenshot(nullptr, qx::ui::test::ScreenshotPath("patcher-cancel-question"),
                                                 &error))
              << error;
          EXPECT_TRUE(m_renderer->ClickQuestionButton("No"));
          answered = true;
        },
        [&] {
          GiveUp(nullptr);
          answered = true;
        });
    // The program's thread handles the click and asks, as in a run's waits.
    EXPECT_TRUE(WaitUntil(
        [&] {
          qx::ui::PumpWaitingMessages();
          return answered.load() && qx::ui::CTranscript::Instance().Entries(TranscriptKind::kMessageBox).size() == 1;
        },
        std::chrono::seconds(10)));
    user.Join();
    EXPECT_TRUE(a_rDialog.IsModalRunning()) << "No keeps the window";
  };
  const auto setUp = [](CQuorvexPatcherDlg& a_rDialog) {
    a_rDialog.SetTargetVersion("15.2");
    a_rDialog.OnNavigateComplete();  // nothing to wait for
  };
  EXPECT_EQ(RunInPatcherWindow(run, setUp, qx::test::StartUp_t::kFull), IDOK);
  const auto boxes = qx::ui::CTranscript::Instance().Entries(TranscriptKind::kMessageBox);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].answer, "No");
  EXPECT_EQ(boxes[0].source, qx::ui::AnswerSource::kTerminal) << boxes[0].note;
  const auto clicks = qx::ui::CTranscript::Instance().Entries(TranscriptKind::kClick);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].text, "Close");
}

}  // namespace
