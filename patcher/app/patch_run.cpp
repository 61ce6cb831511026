// CQuorvexPatcherDlg::RunPatchRun: the run entry, started once by
// TIMER_START_RUN 100 ms after the window has been shown, and the patch loop.
//
// The run holds the user-interface thread for its whole length; its long
// steps (conversion, server check, downloads, application) dispatch the
// window's messages themselves, which is how a user's Cancel reaches
// OnCancel during a download.
#include <string>

#include "patcher/app/launcher_start.h"
#include "patcher/app/patcher_dlg.h"
#include "patcher/app/resume_status.h"
#include "patcher/base/install_paths.h"
#include "patcher/base/patcher_log.h"
#include "patcher/net/run_state.h"
#include "patcher/resdb/database_conversion.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/fs/file_ops.h"
#include "platform/os/shutdown.h"
#include "platform/text.h"
#include "platform/ui/message_box.h"

namespace {

constexpr int kRunProgressRange = 1000;
constexpr const char* kStartGameText = "Start Quorvex Online";
constexpr const char* kAbortedText = "Patching was aborted. Please try again later.";
constexpr const char* kBackupQuestion =
    "Would you like to take a backup of the patch for future usage? If you click YES to this,\nthen if you have to "
    "reinstall at a later time, you can copy the patches manually into the Patches\\ folder,\nand the patcher "
    "won't have to download them again.\nClick NO if you don't want to take a backup the patches.";

// The notes that came with local patches go once the run has used them; a
// failure to delete them is of no consequence.
void DeleteChangesFile() { ::DeleteFileA(kChangesFile); }

}  // namespace

void CQuorvexPatcherDlg::RunPatchRun() {
  if (!m_strMaintenanceVersion.empty()) {
    RunMaintenance();
    return;
  }

  m_strBaseCaption = GetWindowText();
  ShowVersionCaption();
  for (const int button : {IDOK, IDCANCEL}) EnableButton(button, false);
  m_progress.SetRange32(0, kRunProgressRange);
  m_progress.SetPos(0);

  bool failed = false;
  std::string error;
  if (!ConvertResourceDatabase(GetCdImagePath() + "data\\db\\", error)) {
    WriteLog(error);
    SetStatusText("ERROR: " + error);
    SetDlgItemText(IDOK, "Quit");
    failed = true;
  } else if (!m_inet.GetPatchServers()) {
    failed = true;  // the server directory has told the user
  }
  if (failed) {
    // The window waits; both buttons close it without further action.
    SetQuitRequested(true);
    for (const int button : {IDOK, IDCANCEL}) EnableButton(button, true);
    return;
  }
  EnableButton(IDCANCEL, true);
  SetStatusText(qx::patcher::LoadPatcherString(IDS_READY));
  PatchLoop();
}

void CQuorvexPatcherDlg::RunMaintenance() {
  SetWindowText(GetWindowText() + qx::patcher::LoadPatcherString(IDS_PERFORMING_MAINTENANCE));
  if (m_inet.Maintain(m_strMaintenanceVersion)) {
    SetDlgItemText(IDOK, kStartGameText);
  } else {
    const std::string message = qx::patcher::LoadPatcherString(IDS_MAINTENANCE_FAILED) +
                                qx::patcher::LoadPatcherString(IDS_CONTACT_SUPPORT);
    WriteLog(message);
    AfxMessageBox(message, MB_OK);
    RemoveRenameIni();
  }
  // OnOK starts the launcher when button 1 offers it, and closes the window.
  PostMessage(WM_COMMAND, IDOK);
}

void CQuorvexPatcherDlg::ShowVersionCaption() {
  const std::string caption = m_strBaseCaption + " - Local version: " + m_inet.GetLocalVersion() +
                              " , Remote version: " + m_strTargetVersion;
  SetWindowText(caption);
  WriteLog("Version info: " + caption);
}

void CQuorvexPatcherDlg::EnableButton(int a_nId, bool a_bEnable) {
  if (CWnd* button = GetDlgItem(a_nId)) button->EnableWindow(a_bEnable ? TRUE : FALSE);
}

void CQuorvexPatcherDlg::PatchLoop() {
  m_bBusy = true;
  m_strBackupPath = m_strArgBackupPath;
  if (!m_bAutomation && AfxMessageBox(kBackupQuestion, MB_YESNO) == IDYES) m_strBackupPath = AskBackupFolder();
  SetStatusText("Checking status...");
  SetStatusText("Getting mapfile...");

  for (;;) {
    if (IsQuitRequested()) break;
    ShowVersionCaption();

    // Download, unless a stopped run left its sets downloaded or half applied.
    bool checked = false;
    std::string status = ReadStatus();
    if ((!IsQuitRequested() && status.empty()) || status == "1") {
      WriteStatus("1");
      checked = m_inet.GetPatches();
      if (checked) {
        WriteStatus("2");
      } else {
        SetQuitRequested(true);
      }
    }
    // Apply; a failure has been told and has asked the run to stop. Sets
    // from a medium or a copied folder are proven genuine in this run
    // whatever their status says: a "3" that came with them skips no check.
    status = ReadStatus();
    if ((!IsQuitRequested() && status == "2") || status == "3") {
      if (m_inet.IsLocalMode() && !checked && !m_inet.GetPatches()) {
        SetQuitRequested(true);
      } else {
        WriteStatus("3");
        DoPatching();
      }
    }
    WriteStatus("");

    if (m_bRestartPending) {
      RestartForPendingWork();
      return;
    }
    if (!IsQuitRequested() && m_bPatchesPresent) {
      // Local sets are applied once; their route is complete.
      DeleteChangesFile();
      break;
    }
    if (qx::EqualNoCase(m_strTargetVersion, m_inet.GetLocalVersion())) {
      if (!IsQuitRequested()) DeleteChangesFile();
      break;
    }
    // Not there yet: the next pass fetches the route's remaining sets, and
    // with nothing left to fetch it stops.
  }
  EndRun();
}

void CQuorvexPatcherDlg::RestartForPendingWork() {
  m_bBusy = false;
  if (!m_bDelayedPatching) {
    std::string commandLine = "Quorvex.exe " + m_strTargetVersion + " /Automation";
    if (!m_strBackupPath.empty()) commandLine += " /BackupPath \"" + m_strBackupPath + "\"";
    StartProgram(commandLine);
  } else {
    AfxMessageBox(qx::patcher::LoadPatcherString(IDS_MUST_REBOOT), MB_OK);
    if (!ExitWindowsEx(EWX_REBOOT, 0)) AfxMessageBox(qx::patcher::LoadPatcherString(IDS_REBOOT_FAILED), MB_OK);
  }
  DeleteChangesFile();
  SetQuitRequested(true);
  m_bPatching = false;
  PostMessage(WM_CLOSE);  // closes without asking: the run asked to quit
}

void CQuorvexPatcherDlg::EndRun() {
  if (!m_bRestartPending) {
    if (IsQuitRequested()) {
      SetStatusText(kAbortedText);
    } else {
      const std::string done = qx::patcher::LoadPatcherString(IDS_PATCHING_DONE);
      SetStatusText(done);
      WriteLog(done);
    }
    m_bBusy = false;
  }
  EnableButton(IDOK, true);
  SetDlgItemText(IDCANCEL, "&Close");
  SetDlgItemText(IDOK, kStartGameText);
  if (IsQuitRequested() || m_bRestartPending) EnableButton(IDOK, false);
  // From now on Cancel and Close end the window without a question.
  SetQuitRequested(true);
  if (IsDlgButtonChecked(IDC_CLOSE_WHEN_DONE) == BST_CHECKED) OnOK();
}
