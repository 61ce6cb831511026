// A whole patch run in the patcher's GTK window, under Xvfb: the real run
// entry in this process's window (run_in_window_support.h) against the fault
// server on loopback serving the signed sets, the window read back from the
// GTK widgets during a download and at the end, each state saved as
// <build>/screenshots/patcher-run-*.png. Skipped where Xvfb is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "patcher/app/patcher_dlg.h"
#include "patcher/resources/resource.h"
#include "platform/format.h"
#include "platform/ui/gtk/gtk_test_support.h"
#include "platform/ui/transcript.h"
#include "tests/run/run_in_window_support.h"
#include "tests/run/run_test_support.h"
#include "tests/support/process_state.h"

namespace qx::test {
namespace {

using ui::GtkControlView_t;
using ui::GtkDialogView_t;

class RunInGtkWindowTest : public ProcessStateTest, public ui::test::GtkRendererTest {
 protected:
  static void SetUpTestSuite() { GameVersions_c::Get(); }
  void SetUp() override {
    ProcessStateTest::SetUp();
    std::string why;
    if (!StartRenderer(&why)) GTEST_SKIP() << why;
  }
  void TearDown() override {
    StopRenderer();
    ProcessStateTest::TearDown();
  }

  static std::string StatusOf(const GtkDialogView_t& a_view) {
    const GtkControlView_t* c = Control(a_view, IDC_STATUS);
    return c ? c->text : "(no status line)";
  }
  static double BarOf(const GtkDialogView_t& a_view) {
    const GtkControlView_t* c = Control(a_view, IDC_PROGRESS);
    return c ? c->fraction : -1;
  }
};

// From 1.0 to 1.2 through both sets. The first set's file patch comes in two
// pieces with a pause between them longer than the download timer's second,
// so the window holds a download state long enough to be read: the file's
// name with the bytes of the first piece in the status line and the bar at
// that part. At the end: done, the bar full, Close and the game's start.
TEST_F(RunInGtkWindowTest, AWholeRunIsShownInTheWindowDuringADownloadAndAtTheEnd) {
  ServedGame_c served;
  GameInstallation_c& game = served.Game();
  // The notes on the news page (each marker on a line of its own, as the
  // page is written), shown as text in the window.
  WriteFile(served.Site().Root() + "/news.html",
            "<html><body><!--QXMSG.begin -->\r\nVersion 1.2<br>- The harbour of Tarsis is open again.<br>"
            "- Faster loading of the world map.\r\n<!--QXMSG.end --></body></html>\r\n");
  WriteFile(game / "cd_image/data/patcher/Quorvexpatcher.url",
            "http://127.0.0.1:" + std::to_string(served.Server().GetPort()) + "/news.html\r\n");
  const std::string rtp = served.Site().SetFile(0, "RTP");
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(rtp));
  httpd::FaultRule_t pause =
      httpd::FaultRule_t::For(httpd::Fault::kTrickle, "GET", "/patch/v1.0-v1.1/V1-0-V1-1.RTP", 1);
  pause.chunk = static_cast<int>(size * 2 / 3);
  pause.delayMs = 2000;
  served.Server().AddFault(pause);
  const std::string downloading = "Patches\\V1-0-V1-1.RTP" + FormatString(" ( %i KB / %i KB )", pause.chunk / 1024,
                                                                            static_cast<int>(size / 1024));
  const double downloadedPart = static_cast<double>(pause.chunk) / static_cast<double>(size);

  std::optional<GtkDialogView_t> during, end;
  std::optional<ui::test::UserThread> watcher;
  RunInWindow(
      game, {"No"},  // no backup
      [&](CQuorvexPatcherDlg& a_rDialog) {
        // The run holds this thread; the download state is read from another.
        const HWND self = a_rDialog.m_hWnd;
        watcher.emplace([&, self] {
          during = ViewWhen(
              self,
              [&](const GtkDialogView_t& v) {
                return StatusOf(v).rfind(downloading, 0) == 0 && std::abs(BarOf(v) - downloadedPart) < 1e-3;
              },
              std::chrono::seconds(20));
          if (during) Screenshot(self, "patcher-run-download");
        });
      },
      [&](CQuorvexPatcherDlg& a_rDialog) {
        const HWND self = a_rDialog.m_hWnd;
        end = ViewWhen(self, [](const GtkDialogView_t& v) {
          return StatusOf(v) == "Patching all done." && Control(v, IDOK) && Control(v, IDOK)->sensitive;
        });
        if (end) Screenshot(self, "patcher-run-end");
      });
  watcher.reset();  // joined

  ASSERT_TRUE(during) << "the window never showed \"" << downloading << "\" with the bar at " << downloadedPart;
  EXPECT_EQ(during->title, "QuorvexPatcher - Local version: 1.0 , Remote version: 1.2");
  const GtkControlView_t* notes = Control(*during, IDC_TEXTVIEW);
  ASSERT_NE(notes, nullptr);
  EXPECT_EQ(notes->text.rfind("Version 1.2", 0), 0u) << notes->text;
  EXPECT_NE(notes->text.find("The harbour of Tarsis is open again."), std::string::npos) << notes->text;

  ASSERT_TRUE(end) << "the window never showed the end of the run";
  // The caption is refreshed as a pass starts; the one pass fetched and
  // applied both sets, so it still names the version the run started from.
  EXPECT_EQ(end->title, "QuorvexPatcher - Local version: 1.0 , Remote version: 1.2");
  EXPECT_DOUBLE_EQ(BarOf(*end), 1.0);

  // The buttons: off but Cancel while the run goes on; Close and the game's
  // start at its end.
  const struct {
    const char* state;
    const GtkDialogView_t& view;
    int id;
    const char* text;
    char mnemonic;
    bool sensitive;
  } buttons[] = {
      {"during", *during, IDOK, "Start Patching!", 's', false},
      {"during", *during, IDCANCEL, "Cancel", 'c', true},
      {"during", *during, IDC_CLOSE_WHEN_DONE, "Close when done with patching.", 'd', true},
      {"end", *end, IDOK, "Start Quorvex Online", 0, true},
      {"end", *end, IDCANCEL, "Close", 'c', true},
      {"end", *end, IDC_CLOSE_WHEN_DONE, "Close when done with patching.", 'd', true},
  };
  for (const auto& b : buttons) {
    const GtkControlView_t* shown = Control(b.view, b.id);
    ASSERT_NE(shown, nullptr) << b.state << " " << b.text;
    EXPECT_EQ(shown->text, b.text) << b.state << " " << b.id;
    EXPECT_EQ(shown->mnemonic, b.mnemonic) << b.state << " " << b.text;
    EXPECT_EQ(shown->sensitive, b.sensitive) << b.state << " " << b.text;
    EXPECT_FALSE(shown->active) << b.state << " " << b.text;
  }
  EXPECT_TRUE(Control(*end, IDOK)->isDefault);

  // The backup question was the run's only question, answered from the list.
  const auto boxes = ui::CTranscript::Instance().Entries(ui::TranscriptKind::kMessageBox);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text.rfind("Would you like to take a backup of the patch", 0), 0u) << boxes[0].text;
  EXPECT_EQ(boxes[0].answer, "No");
  EXPECT_EQ(boxes[0].source, ui::AnswerSource::kList);
  EXPECT_EQ(game.Differences(2), "") << game.LogText();
}

}  // namespace
}  // namespace qx::test
