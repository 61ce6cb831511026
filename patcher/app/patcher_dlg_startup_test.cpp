// The patcher window's whole start-up, inside the test process: what closes
// it before the run, and how it looks when the run starts. Each window
// reports its news page as loaded at once, so none waits for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "patcher/app/patcher_dlg.h"
#include "patcher/app/patcher_dlg_test_support.h"
#include "patcher/layout/pref_archive.h"
#include "patcher/net/run_state.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/ui/answers.h"
#include "platform/ui/menu.h"
#include "platform/ui/renderer.h"
#include "platform/ui/transcript.h"
#include "platform/ui/web_view.h"
#include "tests/support/test_launcher.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using qx::test::PatcherDlgAccess;
using qx::test::RunInPatcherWindow;
using qx::test::StartUp_t;
using qx::test::TestInstallation;
using qx::test::WriteFile;
using qx::ui::CTranscript;
using qx::ui::TranscriptKind;

// Expected box texts for resource strings are loaded from the same string table the window uses,
// so a case does not repeat their wording.
std::string String(UINT a_nId) { return qx::patcher::LoadPatcherString(a_nId); }

// The exact question AskToFinishRenames shows. Cases compare whole texts, so a change of that
// wording must be made here as well.
const std::string kRenameQuestion =
    "Quorvex.exe did not complete its operations last time you ran it.\nYou have to run it again so it can finish "
    "patching (Select \"I Agree\"\nin EULA-window), then click login to continue the patching.\n\nNOTE! If you "
    "click Cancel below, the installation *might* become corrupt.";

// The texts of every message box in the transcript, in the order shown. Cases compare the whole
// list, so an extra or a missing box fails them.
std::vector<std::string> BoxTexts() {
  std::vector<std::string> texts;
  for (const auto& box : CTranscript::Instance().Entries(TranscriptKind::kMessageBox)) texts.push_back(box.text);
  return texts;
}

// Each case: a fresh installation with version 15.1 and the test launcher as
// "Quorvex.exe" recording into a file beside it.
class PatcherStartUpTest : public ::testing::Test {
 protected:
  // No renderer is set, so the window runs headless. The answer list, transcript and preferences
  // are cleared, so each case starts from nothing.
  void SetUp() override {
    qx::ui::SetRenderer(nullptr);
    qx::ui::CAnswerList::Instance().Clear();
    CTranscript::Instance().Clear();
    ClearPreferences();
  }
  // The run's stop flag is process-wide. A case that closed with quit requested would otherwise
  // leave it raised, and the next PrepareRun would post WM_CLOSE at once after its IsQuitRequested
  // check.
  void TearDown() override {
    qx::ui::CAnswerList::Instance().Clear();
    SetQuitRequested(false);
  }

  // The default target 15.2 differs from the installed 15.1, so a default case is not "already
  // installed". An empty maintenance version means a patch run, the only kind that recovers
  // interrupted sets and asks about pending renames.
  struct Options_t {
    std::string target = "15.2";
    std::string maintenance;
    bool automation = false;
    bool browser = false;
  };
  // Runs the window with the full start-up; a_fnRun runs if the run starts.
  INT_PTR Open(const Options_t& a_options, const std::function<void(CQuorvexPatcherDlg&)>& a_fnRun) {
    ::setenv("QX_LAUNCHER_RECORD", m_launcher.Record().c_str(), 1);
    const INT_PTR result = RunInPatcherWindow(
        a_fnRun,
        [&](CQuorvexPatcherDlg& a_rDialog) {
          a_rDialog.SetTargetVersion(a_options.target);
          a_rDialog.SetMaintenanceVersion(a_options.maintenance);
          a_rDialog.SetAutomation(a_options.automation, "");
          a_rDialog.SetUseBrowser(a_options.browser);
          // Reported before the start-up, so WaitForNewsPage ends at once instead of running its
          // 50 passes of 100 ms; text mode never reports a page.
          a_rDialog.OnNavigateComplete();
        },
        StartUp_t::kFull);
    ::unsetenv("QX_LAUNCHER_RECORD");
    return result;
  }
  qx::test::TestLauncher_c m_launcher;
};

TEST_F(PatcherStartUpTest, WhatClosesTheWindowBeforeTheRun) {
  // Traced: without "version.id" the missing-version box is answered OK, and its WM_CLOSE reaches
  // Cancel's question, answered No. "Click:Cancel" then asks again, and Yes closes the window.
  // With automation, the already-newest box is skipped; "Patching has completed." is shown and the
  // launcher starts instead.
  const struct {
    const char* name;
    const char* version;  // "version.id", nullptr: none
    Options_t options;
    std::vector<std::string> files;  // made in the installation
    // Consumed in order by the message boxes; a "Click:" entry presses the named control.
    std::vector<std::string> answers;
    std::vector<std::string> boxes;
    // Whether the run entry was reached. The window's result is then IDOK; otherwise it is
    // IDCANCEL.
    bool runs;
    bool launcher;
    const char* log;  // a line the log must hold, or ""
  } cases[] = {
      {"no version.id", nullptr, {}, {}, {"OK", "No", "Click:Cancel", "Yes"},
       {String(IDS_VERSION_MISSING), "Are you sure you want to cancel ?", "Are you sure you want to cancel ?"},
       false, false, "The file 'Version.id' is missing. Please replace or reinstall!\n"},
      {"empty version.id", "\r\n", {}, {}, {"OK", "Yes"},
       {String(IDS_VERSION_MISSING), "Are you sure you want to cancel ?"}, false, false, ""},
      {"the target is installed", "15.1\r\n", {"15.1"}, {}, {}, {String(IDS_ALREADY_NEWEST)}, false, false, ""},
      {"the target is installed, other letter case", "v15.1a", {"V15.1A"}, {}, {}, {String(IDS_ALREADY_NEWEST)},
       false, false, ""},
      {"the target is installed, automated", "15.1", {"15.1", "", true}, {}, {}, {"Patching has completed."}, false,
       true, ""},
      {"renames pending: run the launcher", "15.1", {}, {"Rename.ini"}, {"OK"},
       {kRenameQuestion},
       false, true, "Rename.ini detected. Must start Quorvex.exe to complete patching (rename files).\n"},
      {"renames pending: go on", "15.1", {}, {"Rename.ini"}, {"Cancel"},
       {kRenameQuestion},
       true, false, ""},
      {"renames pending: maintenance is not asked", "15.1", {"", "15.1"}, {"Rename.ini"}, {}, {}, true, false, ""},
      {"local patches that do not start at the installed version", "15.1", {},
       {"Patches/Status.inf", "Patches/Changes.txt", "Patches/V15-2-V15-3.RTP"}, {},
       {"Couldn't find any valid patches to apply."}, false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestInstallation install;
    if (c.version) WriteFile(install / "version.id", c.version);
    // A "Status.inf" holding "3" stands for a run stopped while applying sets. With "Changes.txt"
    // present this makes PatchesPresent true, so the window works in local mode with a set that
    // starts at 15.2, not at the installed 15.1.
    for (const std::string& file : c.files) WriteFile(install / file, file == "Patches/Status.inf" ? "3" : "x");
    m_launcher.InstallIn(install.Root());
    // Command lines recorded by an earlier case must not count for this one.
    fs::remove(m_launcher.Record());
    CTranscript::Instance().Clear();
    qx::ui::CAnswerList::Instance().Set(c.answers);
    bool ran = false;
    const INT_PTR result = Open(c.options, [&](CQuorvexPatcherDlg&) { ran = true; });
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(result, c.runs ? IDOK : IDCANCEL);
    EXPECT_EQ(BoxTexts(), c.boxes);
    // Waits long where a start is expected, and only briefly otherwise, so an unwanted late start
    // is still caught without slowing every case.
    const auto starts = m_launcher.CommandLines(1, std::chrono::milliseconds(c.launcher ? 10000 : 300));
    EXPECT_EQ(starts, c.launcher ? std::vector<std::string>{"Quorvex.exe"} : std::vector<std::string>{});
    // An empty expected line always matches, so such cases check no log line.
    EXPECT_THAT(TestInstallation::LogText(), HasSubstr(c.log));
  }
}

TEST_F(PatcherStartUpTest, TheRunStartsWithTheNewsShownAndTheButtonsOff) {
  const struct {
    const char* name;
    bool browser;
    bool localPatches;
    bool textShown;       // the text view keeps its place, the web view is shrunk
    const char* text;     // in the text view
  } cases[] = {
      {"text", false, false, true, "The site '127.0.0.1' is not available at the moment."},
      {"web page", true, false, false, ""},
      {"local notes, even where a web page could be shown", true, true, true, "Notes of the local patch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestInstallation install;
    WriteFile(install / "version.id", "15.1\r\n");
    WriteFile(install / "cd_image/data/patcher/Quorvexpatcher.url", "http://127.0.0.1:1/patch.html\r\n");
    if (c.localPatches) {
      for (const char* extension : {"RTP", "RES", "CHK", "SIG"})
        WriteFile(install / "Patches/V15-1-V15-2." + extension, "x");
      WriteFile(install / "Patches/Changes.txt", "Notes of the local patch\r\n");
    }
    bool ran = false;
    Options_t options;
    options.browser = c.browser;
    Open(options, [&](CQuorvexPatcherDlg& a_rDialog) {
      ran = true;
      EXPECT_FALSE(a_rDialog.GetDlgItem(IDOK)->IsWindowEnabled());
      EXPECT_FALSE(a_rDialog.GetDlgItem(IDCANCEL)->IsWindowEnabled());
      EXPECT_TRUE(a_rDialog.IsWindowVisible());
      EXPECT_EQ(PatcherDlgAccess::Inet(a_rDialog).GetTargetVersion(), "15.2");
      EXPECT_EQ(PatcherDlgAccess::Inet(a_rDialog).IsLocalMode(), c.localPatches);

      CWnd* textView = a_rDialog.GetDlgItem(IDC_TEXTVIEW);
      CWnd* webView = a_rDialog.GetDlgItem(IDC_BROWSER);
      RECT text, web;
      textView->GetWindowRect(&text);
      webView->GetWindowRect(&web);
      // The view not in use is shrunk to one pixel rather than hidden, so the test checks its
      // size.
      CWnd* shrunk = c.textShown ? webView : textView;
      RECT small;
      shrunk->GetWindowRect(&small);
      EXPECT_EQ(small.right - small.left, 1);
      EXPECT_EQ(small.bottom - small.top, 1);
      EXPECT_GT((c.textShown ? text : web).right - (c.textShown ? text : web).left, 1);
      EXPECT_THAT(textView->GetWindowText(), HasSubstr(c.text));
      if (c.textShown) {
        ASSERT_NE(textView->GetFont(), nullptr);
        EXPECT_EQ(textView->GetFont()->FaceName(), "Arial");
        EXPECT_EQ(textView->GetFont()->PointSize(), 10);
        // Weight 600 is the semi-bold of the text view's font.
        EXPECT_EQ(textView->GetFont()->Weight(), 600);
      } else {
        const std::optional<qx::ui::WindowInfo_t> shown = qx::ui::DescribeWindow(webView->m_hWnd);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->navigateAddress, "http://127.0.0.1:1/patch.html");
        // Exactly one navigation to the address, with no history entry.
        EXPECT_EQ(shown->navigateFlags, navNoHistory) << "the page leaves no history entry";
        EXPECT_EQ(shown->navigations, 1u);
      }

      CMenu* menu = a_rDialog.GetSystemMenu(FALSE);
      ASSERT_NE(menu, nullptr);
      // The ampersand is the menu item's mnemonic, taken from the about string.
      EXPECT_EQ(menu->GetMenuString(IDM_ABOUTBOX, MF_BYCOMMAND), "&About QuorvexPatcher...");
      // PrepareRun sets the same icon as both the large and the small icon.
      EXPECT_EQ(qx::ui::IconResourceId(a_rDialog.GetIcon(TRUE)), IDR_MAINFRAME);
      EXPECT_EQ(qx::ui::IconResourceId(a_rDialog.GetIcon(FALSE)), IDR_MAINFRAME);
    });
    EXPECT_TRUE(ran);
  }
}

TEST_F(PatcherStartUpTest, TheSystemMenuShowsTheAboutBox) {
  TestInstallation install;
  WriteFile(install / "version.id", "15.1\r\n");
  qx::ui::CAnswerList::Instance().Set({"Click:OK"});
  Open({}, [](CQuorvexPatcherDlg& a_rDialog) {
    // The system may set the low four bits of a system command, so OnSysCommand has to mask them
    // to recognise the About item.
    a_rDialog.SendMessage(WM_SYSCOMMAND, IDM_ABOUTBOX | 0x3);  // the low four bits are the system's
    EXPECT_TRUE(a_rDialog.IsModalRunning());
  });
  std::vector<std::string> captions;
  for (const auto& e : CTranscript::Instance().Entries(TranscriptKind::kCaption)) captions.push_back(e.text);
  EXPECT_THAT(captions, ::testing::Contains("About QuorvexPatcher"));
  // No answer left means the About box was shown and took its OK, while the main window kept
  // running.
  EXPECT_EQ(qx::ui::CAnswerList::Instance().Remaining(), 0u) << "the About box's OK was pressed";
}

}  // namespace
