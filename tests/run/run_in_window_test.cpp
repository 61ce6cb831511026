// Runs inside the real patcher window in this process (run_in_window_support.h),
// for what a user does while a run goes on: Cancel during a download, and the
// close-when-done box. Then the built program runs again where needed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "patcher/app/patcher_dlg.h"
#include "patcher/net/transfer_progress.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/ui/transcript.h"
#include "tests/run/run_in_window_support.h"
#include "tests/run/run_test_support.h"
#include "tests/support/process_state.h"

namespace qx::test {
namespace {

using ::testing::Contains;

class RunInWindowTest : public ProcessStateTest {
 protected:
  static void SetUpTestSuite() { GameVersions_c::Get(); }
};

TEST_F(RunInWindowTest, CancelDuringADownloadEndsTheRunAbortedAndTheNextRunContinuesTheFile) {
  ServedGame_c served;
  GameInstallation_c& game = served.Game();
  constexpr std::int64_t kSent = 64 * 1024;
  httpd::FaultRule_t stall =
      httpd::FaultRule_t::For(httpd::Fault::kStallMidBody, "GET", "/patch/v1.0-v1.1/V1-0-V1-1.RTP", 1);
  stall.after = kSent;
  served.Server().AddFault(stall);

  std::string status, closeButton, startButton;
  bool startEnabled = true, stillOpen = false;
  std::thread user;
  RunInWindow(
      game, {"No", "Yes"},  // no backup; yes, cancel
      [&](CQuorvexPatcherDlg& a_rDialog) {
        // The user presses Cancel once the transfer has stalled.
        user = std::thread([&a_rDialog] {
          const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
          while (GetTransferProgress().bytesDone < kSent && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          a_rDialog.PostMessage(WM_COMMAND, IDCANCEL);
        });
      },
      [&](CQuorvexPatcherDlg& a_rDialog) {
        status = a_rDialog.GetStatusText();
        a_rDialog.GetDlgItemText(IDCANCEL, closeButton);
        a_rDialog.GetDlgItemText(IDOK, startButton);
        startEnabled = a_rDialog.GetDlgItem(IDOK)->IsWindowEnabled() != FALSE;
        stillOpen = a_rDialog.IsModalRunning() != FALSE;
      });
  user.join();
  EXPECT_EQ(status, "Patching was aborted. Please try again later.");
  EXPECT_EQ(closeButton, "&Close");
  EXPECT_EQ(startButton, "Start Quorvex Online");
  EXPECT_FALSE(startEnabled);
  EXPECT_TRUE(stillOpen) << "the window waits for its user";
  std::vector<std::string> boxes;
  for (const auto& box : ui::CTranscript::Instance().Entries(ui::TranscriptKind::kMessageBox))
    boxes.push_back(box.text);
  EXPECT_THAT(boxes, Contains("Are you sure you want to cancel ?"));
  EXPECT_EQ(boxes.size(), 2u) << "the backup question and Cancel's; no Retry/Cancel after a user's cancel";
  EXPECT_THAT(game.LogText(), ::testing::HasSubstr("because the user aborted the download process."));
  EXPECT_EQ(game.Status(), "");
  EXPECT_EQ(fs::file_size(game / "Patches/V1-0-V1-1.RTP"), static_cast<std::uintmax_t>(kSent));
  EXPECT_EQ(game.FileDifferences(0), "");

  // The next run continues the file where the transfer stopped.
  served.Server().ClearRequests();
  const RunResult_t again = game.RunToTarget();
  EXPECT_EQ(again.LastStatus(), patcher::LoadPatcherString(IDS_PATCHING_DONE)) << again.log;
  EXPECT_EQ(game.Differences(2), "");
  bool continued = false;
  for (const auto& request : served.Server().GetRequests())
    continued = continued || request.raw.find("Range: bytes=" + std::to_string(kSent) + "-") != std::string::npos;
  EXPECT_TRUE(continued);
}

// With the close-when-done box checked, the end of the run starts the game
// and closes the window, after an aborted run too.
TEST_F(RunInWindowTest, CloseWhenDoneStartsTheGameAtTheEndOfEveryRun) {
  const struct {
    const char* name;
    bool setsServed;
    const char* status;
  } cases[] = {{"completed", true, "Patching all done."},
               {"aborted", false, "Patching was aborted. Please try again later."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetProcessState();
    ServedGame_c served;
    GameInstallation_c& game = served.Game();
    if (!c.setsServed) served.Server().AddFault(httpd::FaultRule_t::For(httpd::Fault::kNotFound, "GET", "/patch/v*"));
    std::string status;
    bool stillOpen = true;
    RunInWindow(
        game, {"No"},  // no backup; a failed download is then given up (safe answer)
        [](CQuorvexPatcherDlg& a_rDialog) { a_rDialog.CheckDlgButton(IDC_CLOSE_WHEN_DONE, BST_CHECKED); },
        [&](CQuorvexPatcherDlg& a_rDialog) {
          status = a_rDialog.GetStatusText();
          stillOpen = a_rDialog.IsModalRunning() != FALSE;
        });
    EXPECT_EQ(status, c.status);
    EXPECT_FALSE(stillOpen);
    EXPECT_EQ(game.Launcher().CommandLines(), std::vector<std::string>{"Quorvex.exe"});
    EXPECT_EQ(c.setsServed ? game.Differences(2) : game.FileDifferences(0), "");
  }
}

}  // namespace
}  // namespace qx::test
