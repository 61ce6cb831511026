// Test support: run code inside a real patcher window, and reach the
// window's private run state.
//
// RunInPatcherWindow opens a patcher window modally on the calling thread,
// as the application's main window (an application object is made for the
// call when there is none), so that the download worker, the network code
// and patch application report to it exactly as in a real run. The window
// opens as the program's does up to the working folder (worker started,
// time-out from the preferences: 5 s unless the installation declares
// another); then, with StartUp_t::kBare, instead of the rest of the
// start-up (version check, news, the wait for the news page) it only hands
// the target version to its connection, clears the restart flags and
// registers the fraction callbacks; with StartUp_t::kFull it goes through
// the whole start-up (a test that calls OnNavigateComplete in `a_fnSetUp`
// skips the wait for the news page). `a_fnSetUp` runs before the window
// opens; `a_fnRun` runs from the start-run timer in place of the run entry,
// on the user-interface thread, with the window up. When `a_fnRun` returns
// and has not ended the window, the window is ended with IDOK; WM_DESTROY
// then stops the worker. The result is DoModal's.
//
// Before the window opens the run's stop flag and the abort flag of the
// transfer progress are cleared. Message boxes take their answers from the
// answers list (platform/ui/answers.h); status lines and boxes are in the
// transcript. Needs an installation to work in (tests/support/
// test_installation.h) for the log and the preferences.
//
// PatcherDlgAccess opens the window's private members to tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "patcher/app/patcher_dlg.h"
#include "patcher/net/run_state.h"
#include "patcher/net/transfer_progress.h"
#include "platform/ui/app.h"

namespace qx::test {

struct PatcherDlgAccess {
  using Dlg = CQuorvexPatcherDlg;
  static InetConnection_c& Inet(Dlg& a_rDlg) { return a_rDlg.m_inet; }
  static std::string& WorkDir(Dlg& a_rDlg) { return a_rDlg.m_strWorkDir; }
  static std::string& BackupPath(Dlg& a_rDlg) { return a_rDlg.m_strBackupPath; }
  static std::string& StatusSuffix(Dlg& a_rDlg) { return a_rDlg.m_strStatusSuffix; }
  static std::string& CurrentFile(Dlg& a_rDlg) { return a_rDlg.m_strCurrentFile; }
  static int& StartBytes(Dlg& a_rDlg) { return a_rDlg.m_nStartBytes; }
  static int& Ticks(Dlg& a_rDlg) { return a_rDlg.m_nTicks; }
  static int& SecondsLeft(Dlg& a_rDlg) { return a_rDlg.m_nSecondsLeft; }
  static int& FilesTotal(Dlg& a_rDlg) { return a_rDlg.m_nFilesTotal; }
  static int& FilesDone(Dlg& a_rDlg) { return a_rDlg.m_nFilesDone; }
  static bool& Busy(Dlg& a_rDlg) { return a_rDlg.m_bBusy; }
  static bool& Patching(Dlg& a_rDlg) { return a_rDlg.m_bPatching; }
  static bool& RestartPending(Dlg& a_rDlg) { return a_rDlg.m_bRestartPending; }
  static bool& DelayedPatching(Dlg& a_rDlg) { return a_rDlg.m_bDelayedPatching; }

  // The run entry itself (a test's run body may run the real run).
  static void RunTheRun(Dlg& a_rDlg) { a_rDlg.CQuorvexPatcherDlg::RunPatchRun(); }

  // The bare preparation of RunInPatcherWindow (see above).
  static BOOL PrepareBare(Dlg& a_rDlg) {
    a_rDlg.m_inet.SetTargetVersion(a_rDlg.m_strTargetVersion);
    a_rDlg.m_bDelayedPatching = false;
    a_rDlg.m_bRestartPending = false;
    a_rDlg.RegisterFractionCallbacks();
    return TRUE;
  }
};

enum class StartUp_t { kBare, kFull };

// The patcher window with a test body for a run.
class CTestPatcherDlg : public CQuorvexPatcherDlg {
 public:
  std::function<void(CQuorvexPatcherDlg&)> m_fnRun;
  StartUp_t m_startUp = StartUp_t::kBare;

 protected:
  BOOL PrepareRun() override {
    return m_startUp == StartUp_t::kFull ? CQuorvexPatcherDlg::PrepareRun() : PatcherDlgAccess::PrepareBare(*this);
  }
  void RunPatchRun() override {
    if (m_fnRun) m_fnRun(*this);
    if (IsModalRunning()) EndDialog(IDOK);
  }
};

inline INT_PTR RunInPatcherWindow(const std::function<void(CQuorvexPatcherDlg&)>& a_fnRun,
                                  const std::function<void(CQuorvexPatcherDlg&)>& a_fnSetUp = nullptr,
                                  StartUp_t a_startUp = StartUp_t::kBare) {
  SetQuitRequested(false);
  GetTransferProgress().abortRequested = false;
  std::unique_ptr<CWinApp> ownApp;
  CWinApp* app = AfxGetApp();
  if (!app) {
    ownApp = std::make_unique<CWinApp>("QuorvexPatcher");
    app = ownApp.get();
  }
  CTestPatcherDlg dialog;
  dialog.m_startUp = a_startUp;
  CWnd* previousMain = app->m_pMainWnd;
  app->m_pMainWnd = &dialog;
  if (a_fnSetUp) a_fnSetUp(dialog);
  dialog.m_fnRun = a_fnRun;
  const INT_PTR result = dialog.DoModal();
  app->m_pMainWnd = previousMain;
  return result;
}

}  // namespace qx::test
