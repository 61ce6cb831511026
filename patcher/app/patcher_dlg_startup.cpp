// CQuorvexPatcherDlg: opening the window, up to the start of the run.
#include <string>
#include <vector>

#include "patcher/app/launcher_start.h"
#include "patcher/app/patcher_dlg.h"
#include "patcher/app/resume_status.h"
#include "platform/text.h"
#include "patcher/base/patcher_log.h"
#include "patcher/layout/pref_archive.h"
#include "patcher/net/my_thread.h"
#include "patcher/net/run_state.h"
#include "patcher/news/news_view.h"
#include "patcher/resdb/database_conversion.h"
#include "patcher/resdb/item_template_patcher.h"
#include "patcher/resdb/resource_patch.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/fs/file_ops.h"
#include "platform/os/clock.h"
#include "platform/ui/menu.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_queue.h"

namespace {

constexpr int kDefaultTimeoutSeconds = 5;
// Passes of 100 ms the window waits for the news page before it goes on.
constexpr int kNewsPagePasses = 50;
constexpr DWORD kNewsPagePassMs = 100;

// The network time-out of the preferences. A value that would abandon every
// transfer at once (0, or below -1) gives the default; -1 means none.
int NetworkTimeout() {
  const int timeout = LoadNetworkTimeoutPreference();
  return timeout >= 1 || timeout == -1 ? timeout : kDefaultTimeoutSeconds;
}

}  // namespace

BOOL CQuorvexPatcherDlg::OnInitDialog() {
  CDialog::OnInitDialog();

  // The download worker runs for as long as the window does.
  if (MyThread_c::StartWorker()) MyThread_c::WaitUntilStarted();
  const int timeout = NetworkTimeout();
  if (MyThread_c::HasInstance()) MyThread_c::GetInstance()->SetTimeout(timeout);

  // The working folder, ending in a backslash as the installation's names expect.
  std::vector<char> folder(4096);
  m_strWorkDir = _getcwd(folder.data(), static_cast<int>(folder.size())) ? folder.data() : "";
  if (m_strWorkDir.empty() || m_strWorkDir.back() != '\\') m_strWorkDir += '\\';

  if (!PrepareRun()) return FALSE;
  SetTimer(TIMER_START_RUN, TIMER_START_RUN_MS);
  return TRUE;
}

BOOL CQuorvexPatcherDlg::PrepareRun() {
  m_inet.SetTargetVersion(m_strTargetVersion);
  m_bDelayedPatching = false;
  m_bRestartPending = false;
  AddAboutItem();
  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);

  const std::string installed = m_inet.GetLocalVersion();
  if (installed.empty()) {
    // The close request reaches Cancel's question: the run's stop flag is clear.
    const std::string message = qx::patcher::LoadPatcherString(IDS_VERSION_MISSING);
    AfxMessageBox(message, MB_OK);
    WriteLog(message);
    PostMessage(WM_CLOSE);
    return FALSE;
  }
  // A set that a stopped run was applying is applied again, even when
  // "version.id" already names the target.
  const bool resuming = m_strMaintenanceVersion.empty() && RecoverInterruptedApplication(installed);
  if (!resuming && qx::EqualNoCase(m_strTargetVersion, installed)) {
    if (!m_bAutomation) AfxMessageBox(qx::patcher::LoadPatcherString(IDS_ALREADY_NEWEST), MB_OK);
    SetQuitRequested(true);
    PostMessage(WM_CLOSE);
    if (m_bAutomation) {
      AfxMessageBox("Patching has completed.", MB_OK);
      StartProgram("Quorvex.exe");
    }
    return FALSE;
  }

  RegisterFractionCallbacks();
  m_inet.SetLocalMode(PatchesPresent());
  if (IsQuitRequested()) {
    PostMessage(WM_CLOSE);
    return FALSE;
  }

  const std::string address = qx::news::ChooseNewsAddress(m_strWorkDir, m_bPatchesPresent, m_bUseBrowser);
  if (AskToFinishRenames()) return FALSE;
  ShowNews(address);

  CenterWindow();
  ShowWindow(SW_SHOW);
  RedrawWindow(nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  for (const int button : {IDOK, IDCANCEL}) {
    if (CWnd* control = GetDlgItem(button)) control->EnableWindow(FALSE);
  }
  WaitForNewsPage();
  return TRUE;
}

void CQuorvexPatcherDlg::AddAboutItem() {
  const std::string about = qx::patcher::LoadPatcherString(IDS_ABOUTBOX);
  CMenu* systemMenu = GetSystemMenu(FALSE);
  if (!systemMenu || about.empty()) return;
  systemMenu->AppendMenu(MF_SEPARATOR);
  systemMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about.c_str());
}

void CQuorvexPatcherDlg::RegisterFractionCallbacks() {
  SetPatchDatabaseProgressCallback(&CQuorvexPatcherDlg::PatchDatabaseProgress);
  SetItemDataProgressCallback(&CQuorvexPatcherDlg::ItemDataProgress);
  SetConversionProgressCallback(&CQuorvexPatcherDlg::ConversionProgress);
}

BOOL CQuorvexPatcherDlg::AskToFinishRenames() {
  if (!m_strMaintenanceVersion.empty() || !FileExists(kRenameFile)) return FALSE;
  const int answer = AfxMessageBox(
      "Quorvex.exe did not complete its operations last time you ran it.\nYou have to run it again so it can finish "
      "patching (Select \"I Agree\"\nin EULA-window), then click login to continue the patching.\n\nNOTE! If you "
      "click Cancel below, the installation *might* become corrupt.",
      MB_OKCANCEL);
  if (answer != IDOK) return FALSE;
  WriteLog("Rename.ini detected. Must start Quorvex.exe to complete patching (rename files).");
  SetQuitRequested(true);
  StartProgram("Quorvex.exe");
  PostMessage(WM_CLOSE);
  return TRUE;
}

void CQuorvexPatcherDlg::ShowNews(const std::string& a_sAddress) {
  if (m_bUseBrowser) {
    qx::news::ShowNewsPage(m_browser, m_edit, a_sAddress);
  } else {
    qx::news::ShowNewsText(m_browser, m_edit, m_font, m_inet, a_sAddress);
  }
}

void CQuorvexPatcherDlg::WaitForNewsPage() {
  // Text mode reports no page: the wait then runs its full length.
  int passes = 0;
  while (!m_bNavigateComplete) {
    Sleep(kNewsPagePassMs);
    qx::ui::PumpWaitingMessages();
    if (++passes > kNewsPagePasses) m_bNavigateComplete = true;
  }
}
