// CQuorvexPatcherDlg: the patcher's window (dialog template 102), the state
// of the patch run it hosts, and the progress interface every other part of
// the patcher reports through.
//
// The window shows the patch news (a web view, or the notes in a text view),
// a status line (control 1006) and a progress bar (1007). Code on the
// user-interface thread sets them directly; the download worker
// (patcher/net/my_thread.h) reaches the window through the application's
// main window (AfxGetMainWnd) with the user messages WM_PATCHER_SETPOS,
// WM_PATCHER_SETRANGE, WM_PATCHER_SETSTATUS and WM_PATCHER_DOWNLOADSTART and
// by running TIMER_DOWNLOAD_PROGRESS on it; once a second that timer turns
// the shared TransferProgress record into a status line with sizes and the
// time left. TIMER_ACTIVITY steps the bar while a step has no measurable
// progress. The three fraction callbacks, RebuildProgress and the
// binary-patch library's callback serve the database and patch code.
//
// Life (the code is split by concern: patcher_dlg_startup.cpp opens the
// window, patch_run.cpp holds the run, patching.cpp applies patch sets,
// resume_status.cpp the status files):
//  - The start-up (patcher_app.h) sets the run's kind and options with the
//    Set... operations and runs the window modally.
//  - OnInitDialog starts the download worker and gives it the network
//    time-out; PrepareRun reads the installed version, closes the window at
//    once where nothing is to be done (no "version.id", the target already
//    installed, local patches refused, pending renames the launcher must
//    finish), chooses and shows the news, and waits for the news page; then
//    TIMER_START_RUN starts the run entry (RunPatchRun) 100 ms later inside
//    the user-interface thread.
//  - DoPatching applies the route's patch sets, with Cancel refused.
//  - Destroying the window stops the worker.
//
// Cancel (button 2, Escape, the close box, every WM_CLOSE) is refused while
// patches are applied, closes at once once the run has asked to quit, and
// otherwise asks "Are you sure you want to cancel ?": Yes aborts a running
// transfer at once, raises the run's stop flag and closes the window unless
// a run is busy; a busy run notices the flag and ends by itself. The run's
// stop flag (the window's m_bQuitRequested) is the process-wide flag of
// patcher/net/run_state.h, which the download code reads as well.
//
// The run's state lives in this object's private members, named as the
// system names them; the run entry and patch application are members too.
//
// Thread-safety: a window object is used on the user-interface thread that
// runs it; other threads reach it only through messages and timers.
#pragma once

#include <string>

#include "patcher/update/inet_connection.h"
#include "platform/rtpatch/rtpatch.h"
#include "platform/ui/controls.h"
#include "platform/ui/dialog.h"
#include "platform/ui/web_view.h"

namespace qx::test {
struct PatcherDlgAccess;
}

class CQuorvexPatcherDlg : public CDialog {
 public:
  explicit CQuorvexPatcherDlg(CWnd* a_pParent = nullptr);
  ~CQuorvexPatcherDlg() override;

  // --- Set-up, before the window runs -------------------------------------
  void SetAutomation(bool a_bAutomation, const std::string& a_sBackupPath);
  void SetUseBrowser(bool a_bUseBrowser);
  void SetTargetVersion(const std::string& a_sVersion);
  void SetMaintenanceVersion(const std::string& a_sVersion);

  // --- Resume status (resume_status.cpp) ----------------------------------
  // True when a complete patch set lies in "Patches\": the resume status
  // compares (by bytes) as at least "3" and "Patches\Changes.txt" exists, or,
  // with a target version, the four files of the set from the installed
  // version to the target ("V" + installed + "-V" + target, '.' made '-')
  // exist. The result is also kept for the window.
  bool PatchesPresent();
  // Before anything else looks at "Patches\" after a run was stopped while
  // it applied sets (resume status "3"): the set that leads to the installed
  // version a_sInstalled is the one it was applying, for its file patch
  // renames "version.id" together with the set's other files. While that
  // set's file patch is still there, the set may be half applied and is
  // applied again first (a file patch that is complete counts as applied,
  // and a resource patch may be applied twice): the route then starts at its
  // from-version. Without its file patch it was applied and only its
  // disposal was cut short: the rest is disposed of now (moved to the
  // command line's backup folder, else deleted). A "3" with no file patch
  // left to apply is cleared. True when a set is to be applied again.
  bool RecoverInterruptedApplication(const std::string& a_sInstalled);

  // --- Patch application (patching.cpp) ------------------------------------
  // Applies the route's patch sets, oldest first: for each, the resource
  // patch to the resource database (with one offer to rebuild a damaged
  // database), then the file patch through the binary-patch library loaded
  // from "patchw32.dll", then the set's files are deleted or moved to the
  // backup folder; it stops after a set that leaves renames for the launcher
  // or needs a restart. Every failure has been shown to the user and logged,
  // and sets the run's stop flag. True when every set was applied and left
  // the route. Cancel is refused while it runs.
  bool DoPatching();
  // The binary-patch library's callback while DoPatching runs (ids 5, 6, 7,
  // 8, 12, 13, 14, 21, 26; others are logged). Null asks the library to
  // stop: when the run must stop, and after ids 13 and 14.
  static LPVOID RTPatchCallback(UINT a_nId, LPVOID a_pParm);

  // --- News ------------------------------------------------------------------
  // The web view's NavigateComplete2: the news page has loaded, so the
  // window's wait for it ends (or never starts).
  void OnNavigateComplete() { m_bNavigateComplete = true; }
  // The web view's NewWindow3: a page asked for a window of its own, which
  // the web view refused; a web address (http, https) opens in the user's
  // default browser (ShellExecuteA), anything else only goes to the log.
  void OnNewWindow(const std::string& a_sAddress);

  // --- Progress ----------------------------------------------------------------
  // The status line (control 1006) and the bar (control 1007).
  void SetStatusText(const std::string& a_sText);
  std::string GetStatusText() const;
  CProgressCtrl& GetProgressCtrl() { return m_progress; }

  // Fraction callbacks: the completed fraction (0 to 1) becomes the bar's
  // position (0..1000, range set by the caller) and a status line of string
  // 122, 173 or 102. Each skips a position it showed last. They reach the
  // window as the calling thread's main window; user-interface thread only.
  static void PatchDatabaseProgress(float a_fFraction);
  static void ItemDataProgress(float a_fFraction);
  static void ConversionProgress(float a_fFraction);
  // Progress of a database rebuild (the record engine's rebuild callback):
  // a_pzText (when not null) becomes the status line, a_nPosition the bar's
  // position; pending messages are dispatched. Returns 0.
  static int RebuildProgress(long a_nPosition, int a_nReserved, const char* a_pzText);

  // The status text that TIMER_DOWNLOAD_PROGRESS shows for the shared
  // download progress, and the estimate it stores for the window.
  std::string DownloadStatusText();

  using CDialog::EndDialog;

 protected:
  BOOL OnInitDialog() override;
  // The window's set-up after the worker runs and the working folder is
  // known, up to the wait for the news page; FALSE when the window is
  // closing already (it posted itself WM_CLOSE).
  virtual BOOL PrepareRun();
  // The run entry: the patch run or the maintenance run, started once by
  // TIMER_START_RUN (patch_run.cpp).
  virtual void RunPatchRun();

  void OnOK() override;
  void OnCancel() override;
  // The web view's events (web_view.h) reach the window as commands.
  BOOL OnCommand(WPARAM a_wParam, LPARAM a_lParam) override;
  void OnTimer(UINT_PTR a_nIdEvent) override;
  void OnDestroy() override;
  void OnSysCommand(UINT a_nId, LPARAM a_lParam) override;
  void OnPaint() override;
  HICON OnQueryDragIcon() override;
  void DoDataExchange(CDataExchange* a_pDX) override;
  LRESULT WindowProc(UINT a_nMessage, WPARAM a_wParam, LPARAM a_lParam) override;

 private:
  friend struct qx::test::PatcherDlgAccess;

  // Start-up steps (patcher_dlg_startup.cpp).
  void AddAboutItem();
  void RegisterFractionCallbacks();
  // The launcher did not finish its renames: asks whether to run it now;
  // TRUE when the window is closing for that.
  BOOL AskToFinishRenames();
  void ShowNews(const std::string& a_sAddress);
  void WaitForNewsPage();

  // Steps of the run (patch_run.cpp).
  void RunMaintenance();
  // The caption with the installed version read anew and the target, also
  // written to the log.
  void ShowVersionCaption();
  void EnableButton(int a_nId, bool a_bEnable);
  // Passes of download and application until the target is installed, the
  // run must stop, or the launcher or a restart must finish the work.
  void PatchLoop();
  // Hands the pending work to the launcher (its restart command line), or
  // asks for a restart of the machine; then the window closes.
  void RestartForPendingWork();
  // The run's last state: status line, buttons, close-when-done.
  void EndRun();

  // Patch application steps (patching.cpp). Each returns false when the
  // entry failed and the run must stop (the user has been told).
  bool ApplyResourcePatch(const std::string& a_sEntry, const std::string& a_sStem);
  void RebuildResourceDatabase();
  bool ApplyFilePatch(RTPATCHAPPLY32_FN a_pApply, const std::string& a_sStem);
  void DisposeOfPatchSet(const std::string& a_sStem);
  // One file of an applied set: deleted, or moved to the backup folder (a
  // copy already there, perhaps a partial one of a stopped run, is replaced).
  void DisposeOfPatchFile(const std::string& a_sStem, const char* a_pzExtension);
  // Stops the run after a failed entry: quit requested, patching over.
  void StopAfterFailure(bool a_bRemoveRenameIni);

  // The window the callbacks report to: the calling thread's main window.
  static CQuorvexPatcherDlg* MainDialog();
  static void ShowFraction(float a_fFraction, UINT a_nStringId, bool a_bWithSuffix, int& a_rnLastPosition);

  InetConnection_c m_inet;
  CProgressCtrl m_progress;
  CWebBrowser2 m_browser;
  CEdit m_edit;
  HICON m_hIcon = nullptr;
  CFont m_font;

  bool m_bUseBrowser = false;
  bool m_bAutomation = false;
  std::string m_strArgBackupPath;
  std::string m_strTargetVersion;
  std::string m_strMaintenanceVersion;
  std::string m_strWorkDir;        // working folder with a trailing backslash
  std::string m_strBaseCaption;    // caption before the version information
  std::string m_strBackupPath;     // folder that receives applied patch sets
  std::string m_strStatusSuffix;   // appended to the database progress lines
  std::string m_strCurrentFile;    // the file the binary-patch library patches
  int m_nFilesTotal = 0;
  int m_nFilesDone = 0;
  int m_nTicks = 0;                // seconds since the current download started
  int m_nStartBytes = 0;           // bytes present when it started
  int m_nSecondsLeft = 0;          // last time-left estimate
  bool m_bBusy = false;            // a patch run is in progress
  bool m_bPatching = false;        // patches are being applied: Cancel is refused
  bool m_bNavigateComplete = false;
  bool m_bRestartPending = false;  // the launcher must finish renames, or a restart is needed
  bool m_bDelayedPatching = false;
  bool m_bPatchesPresent = false;
};

// The About box (dialog 100).
class CAboutDlg : public CDialog {
 public:
  CAboutDlg();
};

// The time span pattern of the status line (" Time left: %H:%M:%S ") filled
// in for a_nSeconds: %H hours within the day, %M minutes, %S seconds, each
// as two digits; %D whole days; %% a percent sign.
std::string FormatTimeSpan(const std::string& a_sPattern, long long a_nSeconds);
