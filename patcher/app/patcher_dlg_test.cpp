/*
 * Tests of the patcher window, run modally through RunInPatcherWindow and driven by messages,
 * timers, static progress callbacks and button clicks. Each test checks what the window leaves in
 * process-wide state: status lines and message boxes in the transcript, the installation's log,
 * the quit flag, the transfer progress and the download worker's instance. Answers to message
 * boxes are queued in the answers list before the window opens. The download tests pair the real
 * worker with a loopback HTTP server that trickles its replies, so progress and cancelling can be
 * seen while a transfer is under way.
 */
#include "patcher/app/patcher_dlg.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "patcher/app/patcher_dlg_test_support.h"
#include "patcher/layout/pref_archive.h"
#include "patcher/net/my_thread.h"
#include "patcher/net/run_state.h"
#include "patcher/net/transfer_progress.h"
#include "patcher/resources/resource.h"
#include "platform/format.h"
#include "platform/ui/answers.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/renderer.h"
#include "platform/ui/transcript.h"
#include "platform/ui/web_view.h"
#include "platform/ui/window.h"
#include "tests/support/process_state.h"
#include "tests/support/test_files.h"
#include "tests/support/test_installation.h"
#include "tools/httpd/http_server.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using qx::test::PatcherDlgAccess;
using qx::test::RunInPatcherWindow;
using qx::test::TestInstallation;
using qx::test::WriteFile;
using qx::ui::CAnswerList;
using qx::ui::CTranscript;
using qx::ui::TranscriptKind;

// Texts of the transcript's status entries, in the order the transcript returns them.
std::vector<std::string> Statuses() {
  std::vector<std::string> out;
  for (const auto& e : CTranscript::Instance().Entries(TranscriptKind::kStatus)) out.push_back(e.text);
  return out;
}

std::vector<qx::ui::TranscriptEntry_t> Boxes() { return CTranscript::Instance().Entries(TranscriptKind::kMessageBox); }

// m_install is the installation that the window's log and preferences are read from.
class PatcherDlgTest : public qx::test::ProcessStateTest {
 protected:
  TestInstallation m_install;
};

TEST_F(PatcherDlgTest, OpensWithTheWorkerAndTheTimeOutOfThePreferences) {
  struct Case {
    const char* defaults;  // cd_image/Gui/Default/MainPrefs.xml, or none
    int timeout;
  } cases[] = {
      {nullptr, 5},
      {R"(<Prefs><value name="DimensionNetworkTimeout" value="12"/></Prefs>)", 12},
      {R"(<Prefs><value name="DimensionNetworkTimeout" value="-1"/></Prefs>)", -1},  // no time-out
      // A time-out that would abandon every transfer at once gives the default.
      {R"(<Prefs><value name="DimensionNetworkTimeout" value="0"/></Prefs>)", 5},
      {R"(<Prefs><value name="DimensionNetworkTimeout" value="-7"/></Prefs>)", 5},
  };
  for (const Case& c : cases) {
    // Each case starts from cleared preferences plus, where it has one, its own defaults file.
    ClearPreferences();
    if (c.defaults) WriteFile(m_install / "cd_image/Gui/Default/MainPrefs.xml", c.defaults);
    bool ran = false;
    const INT_PTR result = RunInPatcherWindow([&](CQuorvexPatcherDlg& a_rDialog) {
      ran = true;
      ASSERT_TRUE(MyThread_c::HasInstance());
      EXPECT_NE(MyThread_c::GetInstance()->GetSocket(), nullptr) << "the worker runs";
      EXPECT_EQ(MyThread_c::GetInstance()->GetTimeout(), c.timeout);
      // Expected: the installation root with its last character replaced by a backslash.
      EXPECT_EQ(PatcherDlgAccess::WorkDir(a_rDialog), m_install.Root().substr(0, m_install.Root().size() - 1) + "\\");
    });
    EXPECT_TRUE(ran);
    EXPECT_EQ(result, IDOK);
    EXPECT_FALSE(MyThread_c::HasInstance()) << "WM_DESTROY stops the worker";
    // The log shows the time-out actually applied, so this also covers the fallback to 5 for 0 and
    // -7.
    EXPECT_THAT(TestInstallation::LogText(), HasSubstr(FormatString("Setting timeout to %i seconds\n", c.timeout)));
  }
}

TEST_F(PatcherDlgTest, DownloadStatusShowsSizesAndTheTimeLeft) {
  RunInPatcherWindow([](CQuorvexPatcherDlg& a_rDialog) {
    TransferProgress& progress = GetTransferProgress();
    progress.bytesTotal = 2000000;
    progress.bytesDone = 500000;
    progress.SetCurrentFileText("Patches\\V1-V2.RTP (Resuming Download)");
    a_rDialog.SendMessage(WM_PATCHER_DOWNLOADSTART);
    EXPECT_EQ(PatcherDlgAccess::StartBytes(a_rDialog), 500000);
    EXPECT_EQ(PatcherDlgAccess::Ticks(a_rDialog), 1);

    // Nothing has arrived yet: no estimate.
    a_rDialog.SendMessage(WM_TIMER, TIMER_DOWNLOAD_PROGRESS);
    // The " (Resuming Download)" part of the file text is not shown, and sizes are bytes / 1024
    // rounded down: 500000 gives 488 KB and 2000000 gives 1953 KB.
    EXPECT_EQ(a_rDialog.GetStatusText(), "Patches\\V1-V2.RTP ( 488 KB / 1953 KB ) Time left: 00:00:00 ");
    // 250,000 bytes in the first 5 ticks, 1,250,000 still to come: 25 s.
    for (int tick = 2; tick <= 5; ++tick) {
      // Ticks 2 to 5 add 62500 bytes each, ending at 750000, which shows as 732 KB.
      progress.bytesDone = 500000 + 62500 * (tick - 1);
      a_rDialog.SendMessage(WM_TIMER, TIMER_DOWNLOAD_PROGRESS);
    }
    // 250000 bytes over 5 ticks is 50000 per tick, and the remaining 1250000 bytes need 25 more.
    EXPECT_EQ(PatcherDlgAccess::SecondsLeft(a_rDialog), 25);
    EXPECT_EQ(a_rDialog.GetStatusText(), "Patches\\V1-V2.RTP ( 732 KB / 1953 KB ) Time left: 00:00:25 ");
    EXPECT_EQ(a_rDialog.GetProgressCtrl().GetPos(), 100) << "the range is still 0..100 and holds the position";
    EXPECT_EQ(PatcherDlgAccess::Ticks(a_rDialog), 6);

    // The range's upper end travels in lParam and the position in wParam; 2000000 is larger than a
    // 16-bit bar could hold.
    a_rDialog.SendMessage(WM_PATCHER_SETRANGE, 0, 2000000);
    a_rDialog.SendMessage(WM_PATCHER_SETPOS, 750000);
    EXPECT_EQ(a_rDialog.GetProgressCtrl().GetPos(), 750000);
    const std::string status = "From the worker";
    // The text travels as a pointer in wParam; SendMessage returns only after the window has
    // handled it, so status.c_str() outlives its use.
    a_rDialog.SendMessage(WM_PATCHER_SETSTATUS, reinterpret_cast<WPARAM>(status.c_str()));
    EXPECT_EQ(a_rDialog.GetStatusText(), status);
  });
}

// 90061 s is one day plus 3661 s, and %H counts only the hours within the day. 200000 s is 2 whole
// days, and %% gives a literal %.
TEST(PatcherDlgTimeSpan, FormatsHoursWithinTheDay) {
  struct Case {
    long long seconds;
    const char* text;
  } cases[] = {{0, " Time left: 00:00:00 "},
               {25, " Time left: 00:00:25 "},
               {3661, " Time left: 01:01:01 "},
               {90061, " Time left: 01:01:01 "}};
  for (const Case& c : cases) EXPECT_EQ(FormatTimeSpan(" Time left: %H:%M:%S ", c.seconds), c.text) << c.seconds;
  EXPECT_EQ(FormatTimeSpan("%D days, 100%%", 200000), "2 days, 100%");
}

TEST_F(PatcherDlgTest, ProgressCallbacksShowFractionsAndSkipRepeats) {
  RunInPatcherWindow([](CQuorvexPatcherDlg& a_rDialog) {
    a_rDialog.GetProgressCtrl().SetRange32(0, 1000);
    PatcherDlgAccess::StatusSuffix(a_rDialog) = "from V1-V2.RES";
    // Cleared after the window has opened, so start-up status lines stay out of the expected list.
    CTranscript::Instance().Clear();

    CQuorvexPatcherDlg::PatchDatabaseProgress(0.5f);
    // 0.5004 of a 0..1000 range is 500.4, which rounds to the same position 500, so no second
    // status line is added.
    CQuorvexPatcherDlg::PatchDatabaseProgress(0.5004f);  // same position: no update
    EXPECT_EQ(a_rDialog.GetProgressCtrl().GetPos(), 500);
    CQuorvexPatcherDlg::ItemDataProgress(1.0f);
    CQuorvexPatcherDlg::ConversionProgress(0.256f);
    CQuorvexPatcherDlg::ConversionProgress(7.0f);  // beyond the end: shown as the end
    EXPECT_EQ(a_rDialog.GetProgressCtrl().GetPos(), 1000);
    // RebuildProgress takes a position within the bar's range and an optional text; with nullptr
    // it moves the bar but adds no status line.
    EXPECT_EQ(CQuorvexPatcherDlg::RebuildProgress(300, 0, "Rebuilding"), 0);
    CQuorvexPatcherDlg::RebuildProgress(400, 0, nullptr);
    EXPECT_EQ(a_rDialog.GetProgressCtrl().GetPos(), 400);

    a_rDialog.GetProgressCtrl().SetStep(7);
    a_rDialog.SendMessage(WM_TIMER, TIMER_ACTIVITY);
    // The activity timer steps the bar by its step: 400 + 7.
    EXPECT_EQ(a_rDialog.GetProgressCtrl().GetPos(), 407);
  });
  // The status suffix is appended only to the two patching lines, not to the conversion lines.
  EXPECT_EQ(Statuses(), (std::vector<std::string>{"Patching resourcedatabase ( 50.0 % ) from V1-V2.RES",
                                                  "Patching itemdata ( 100.0 % ) from V1-V2.RES",
                                                  "Converting RDB: 25.6%", "Converting RDB: 100.0%", "Rebuilding"}));
}

// Patching refuses without asking; a finished run closes without asking; otherwise the user is
// asked. Yes always sets the quit flag, but a busy window stays open.
TEST_F(PatcherDlgTest, CancelDependsOnThePhase) {
  struct Case {
    const char* phase;
    bool patching;
    bool busy;
    bool quitRequested;
    const char* answer;  // nullptr: no question expected
    bool closes;
    bool quitAfter;
  } cases[] = {
      {"applying patches", true, true, false, nullptr, false, false},
      {"run over", false, false, true, nullptr, true, true},
      {"idle, No", false, false, false, "No", false, false},
      {"idle, Yes", false, false, false, "Yes", true, true},
      {"busy, Yes", false, true, false, "Yes", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase);
    // Emptying the answers list first means a case that expects no question gets no queued answer.
    CAnswerList::Instance().Clear();
    if (c.answer) CAnswerList::Instance().Set({c.answer});
    CTranscript::Instance().Clear();
    TestInstallation::ClearLog();
    bool stillOpen = false;
    const INT_PTR result = RunInPatcherWindow([&](CQuorvexPatcherDlg& a_rDialog) {
      PatcherDlgAccess::Patching(a_rDialog) = c.patching;
      PatcherDlgAccess::Busy(a_rDialog) = c.busy;
      SetQuitRequested(c.quitRequested);
      a_rDialog.SetStatusText("Working");
      a_rDialog.PostMessage(WM_CLOSE);
      qx::ui::PumpWaitingMessages();
      qx::ui::PumpWaitingMessages();  // WM_CLOSE turns into the Cancel command
      // Read inside the body, before RunPatchRun of the test window ends any still-open window
      // with IDOK.
      stillOpen = a_rDialog.IsModalRunning();
      if (stillOpen && !c.quitAfter) {
        EXPECT_EQ(a_rDialog.GetStatusText(), "Working");
      }
    });
    EXPECT_EQ(stillOpen, !c.closes);
    // IDCANCEL comes from the cancel closing the window; IDOK comes from the test window ending it
    // afterwards.
    EXPECT_EQ(result, c.closes ? IDCANCEL : IDOK);
    EXPECT_EQ(IsQuitRequested(), c.quitAfter);
    const auto boxes = Boxes();
    if (c.answer) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0].text, "Are you sure you want to cancel ?");
      EXPECT_EQ(boxes[0].buttons, "Yes/No");
      EXPECT_EQ(boxes[0].answer, c.answer);
    } else {
      EXPECT_TRUE(boxes.empty());
    }
    const std::string log = TestInstallation::LogText();
    if (c.patching) {
      EXPECT_THAT(Statuses(), Contains("YOU CAN NOT ABORT WHILE PATCHING!"));
      EXPECT_THAT(log, HasSubstr("User tried to abort while patching\n"));
    }
    if (c.quitAfter && c.answer) {
      EXPECT_THAT(Statuses(), Contains("Aborting..."));
      EXPECT_THAT(log, HasSubstr("User aborted operation.\n"));
      EXPECT_TRUE(GetTransferProgress().abortRequested);
    }
  }
  // The quit flag is process-wide, so it is cleared for whatever runs next.
  SetQuitRequested(false);
}

// The worker and the window together, against the fault server.
class PatcherDlgDownloadTest : public PatcherDlgTest {
 protected:
  // Port 0 lets the server pick a free port, read back with GetPort. The worker saves into the
  // installation's Patches folder, so that folder must exist.
  void SetUp() override {
    PatcherDlgTest::SetUp();
    std::string error;
    ASSERT_TRUE(m_server.Start(0, "127.0.0.1", &error)) << error;
    std::filesystem::create_directories(m_install / "Patches");
  }
  // A GET reply arrives in chunks of a_nChunk bytes with a_nDelayMs between them. For example,
  // 60000 bytes in 2000-byte chunks is 30 chunks, about 30 × 45 ms.
  void Trickle(int a_nChunk, int a_nDelayMs) {
    qx::httpd::FaultRule_t rule;
    rule.fault = qx::httpd::Fault::kTrickle;
    rule.method = "GET";
    rule.chunk = a_nChunk;
    rule.delayMs = a_nDelayMs;
    m_server.AddFault(rule);
  }

  qx::test::TempDir m_site;
  // Built from m_site, so m_site must stay declared above it.
  qx::httpd::HttpServer_c m_server{m_site.str()};
};

TEST_F(PatcherDlgDownloadTest, ADownloadReportsItsProgressToTheWindow) {
  WriteFile(m_site / "V1.RTP", std::string(60000, 'd'));
  Trickle(2000, 45);  // about 1.4 s
  RunInPatcherWindow([this](CQuorvexPatcherDlg& a_rDialog) {
    MyThread_c* worker = MyThread_c::GetInstance();
    // -1 means no time-out, so the slow transfer is never abandoned.
    worker->SetTimeout(-1);
    worker->GetFile("127.0.0.1", m_server.GetPort(), "V1.RTP", "Patches\\V1.RTP");
    EXPECT_TRUE(worker->WaitForCompletion());
    // Handles the messages the worker posted before the window is inspected.
    qx::ui::PumpWaitingMessages();
    int lower = -1, upper = -1;
    a_rDialog.GetProgressCtrl().GetRange(lower, upper);
    // The range's upper end is the file size.
    EXPECT_EQ(upper, 60000);
    EXPECT_EQ(a_rDialog.GetProgressCtrl().GetPos(), 0) << "the bar is reset when the download ends";
  });
  const auto statuses = Statuses();
  EXPECT_THAT(statuses, Contains("Patches\\V1.RTP"));
  bool timed = false;
  for (const std::string& s : statuses) {
    // 60000 / 1024 rounds down to 58 KB, and "00:00:0" requires an estimate under ten seconds.
    if (s.rfind("Patches\\V1.RTP ( ", 0) == 0 && s.find(" KB / 58 KB ) Time left: 00:00:0") != std::string::npos)
      timed = true;
  }
  EXPECT_TRUE(timed) << ::testing::PrintToString(statuses);
}

TEST_F(PatcherDlgDownloadTest, CancelInTheWindowStopsARunningDownloadAtOnce) {
  const std::string content(3000000, 'c');
  WriteFile(m_site / "V1.RTP", content);
  // 3000000 / 8192 is about 367 chunks at 10 ms each, nearly four seconds in all.
  Trickle(8192, 10);  // several seconds for the whole file
  CAnswerList::Instance().Set({"Yes"});
  RunInPatcherWindow([this](CQuorvexPatcherDlg& a_rDialog) {
    // A busy window answers Yes by setting the quit flag rather than closing, as in the "busy,
    // Yes" case above.
    PatcherDlgAccess::Busy(a_rDialog) = true;
    MyThread_c* worker = MyThread_c::GetInstance();
    worker->SetTimeout(-1);
    // Stands in for the user: it waits until 100000 bytes have arrived, then clicks Cancel from
    // its own thread.
    std::thread user([&a_rDialog] {
      while (GetTransferProgress().bytesDone < 100000) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      qx::ui::ClickButton(a_rDialog.GetSafeHwnd(), IDCANCEL);
    });
    const auto start = std::chrono::steady_clock::now();
    worker->GetFile("127.0.0.1", m_server.GetPort(), "V1.RTP", "Patches\\V1.RTP");
    EXPECT_FALSE(worker->WaitForCompletion());
    user.join();
    // Well under the time the whole file would take, so the abort stopped the transfer early.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(IsQuitRequested());
    EXPECT_TRUE(a_rDialog.IsModalRunning()) << "a busy run ends by itself";
  });
  // The partial file is kept: it holds at least what had arrived and less than the whole.
  const auto kept = std::filesystem::file_size(m_install / "Patches/V1.RTP");
  EXPECT_GE(kept, 100000u);
  EXPECT_LT(kept, content.size());
  EXPECT_THAT(Statuses(), Contains("Aborting..."));
  SetQuitRequested(false);
}

// The button text is matched regardless of case, since the upper-case text also tries to start a
// launcher. Any other text closes the window without starting anything.
TEST_F(PatcherDlgTest, OkStartsTheLauncherWhenTheButtonSaysSo) {
  const std::string marker = m_install / "launcher-ran";
  struct Case {
    const char* button;
    bool launcherPresent;
    bool started;
    bool failureBox;
  } cases[] = {
      {"Start Quorvex Online", true, true, false},
      {"START QUORVEX ONLINE", false, false, true},
      {"Quit", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    std::filesystem::remove(marker);
    std::filesystem::remove(m_install / "Quorvex.exe");
    if (c.launcherPresent) {
      // The launcher is a shell script that creates the marker file, so its running can be seen.
      WriteFile(m_install / "Quorvex.exe", "#!/bin/sh\ntouch '" + marker + "'\n");
      ::chmod((m_install / "Quorvex.exe").c_str(), 0755);
    }
    CTranscript::Instance().Clear();
    const INT_PTR result = RunInPatcherWindow([&](CQuorvexPatcherDlg& a_rDialog) {
      a_rDialog.SetDlgItemText(IDOK, c.button);
      a_rDialog.SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED));
      EXPECT_FALSE(a_rDialog.IsModalRunning());
    });
    EXPECT_EQ(result, IDOK);
    // Polls for up to 200 × 10 ms, and only where a start is expected.
    for (int i = 0; i < 200 && c.started && !std::filesystem::exists(marker); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(std::filesystem::exists(marker), c.started);
    EXPECT_EQ(Boxes().size(), c.failureBox ? 1u : 0u);
    if (c.failureBox) {
      EXPECT_EQ(Boxes()[0].text, "The launcher could not be started. Try running QX manually");
    }
  }
}

// A page's request for a window of its own reaches the window as the web
// view's event; only web addresses are handed to the user's browser (a fake
// "xdg-open" first on PATH records them): a page must not start programs or
// open local files through the window.
TEST_F(PatcherDlgTest, OnlyWebAddressesOfNewWindowsReachTheUsersBrowser) {
  const std::string record = m_install / "opened.txt";
  std::filesystem::create_directories(m_install / "opener");
  WriteFile(m_install / "opener/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n");
  ::chmod((m_install / "opener/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  const std::string previousPath = path ? path : "/usr/bin:/bin";
  ::setenv("PATH", (m_install / "opener:" + previousPath).c_str(), 1);
  const struct {
    const char* address;
    bool opened;
  } cases[] = {
      {"https://forum.example/news", true}, {"HTTP://forum.example/", true}, {"file:///etc/passwd", false},
      {"/bin/sh", false},                   {"javascript:alert(1)", false}, {"mailto:a@b.example", false},
  };
  RunInPatcherWindow([&](CQuorvexPatcherDlg& a_rDialog) {
    const HWND browser = a_rDialog.GetDlgItem(IDC_BROWSER)->m_hWnd;
    for (const auto& c : cases) {
      std::filesystem::remove(record);
      // Raises the web view's new-window event for the address on the browser control, as a page's
      // request would.
      ASSERT_TRUE(qx::ui::ReportWebViewEvent(browser, DISPID_NEWWINDOW3, c.address)) << c.address;
      std::string opened;
      // Addresses that should open get 5 s to appear. Refused ones get 300 ms, long enough for a
      // wrong hand-over to show.
      const auto wait = c.opened ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(300);
      const auto end = std::chrono::steady_clock::now() + wait;
      while (opened.empty() && std::chrono::steady_clock::now() < end) {
        qx::ui::PumpWaitingMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(record);
        opened.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      // The opener writes each address followed by a newline.
      EXPECT_EQ(opened, c.opened ? std::string(c.address) + "\n" : "") << c.address;
    }
  });
  ::setenv("PATH", previousPath.c_str(), 1);
}

}  // namespace
