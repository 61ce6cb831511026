/*
 * Runs the patcher window. Its settings are set before DoModal. The worker's WM_PATCHER_* messages
 * and the timers drive the progress bar and status line. Cancel and button 1 act according to
 * m_bPatching, the run's quit request and the button's caption. The static progress callbacks
 * reach the window through MainDialog and do nothing while no main window is set. The download
 * estimate uses m_nStartBytes and m_nTicks: WM_PATCHER_DOWNLOADSTART resets them and each
 * TIMER_DOWNLOAD_PROGRESS tick advances m_nTicks.
 */
#include "patcher/app/patcher_dlg.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>

#include "patcher/app/launcher_start.h"
#include "patcher/base/patcher_log.h"
#include "patcher/net/my_thread.h"
#include "patcher/net/run_state.h"
#include "patcher/net/transfer_progress.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/format.h"
#include "platform/os/clock.h"
#include "platform/os/process.h"
#include "platform/text.h"
#include "platform/ui/app.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_queue.h"

namespace {

constexpr const char* kResumingSuffix = " (Resuming Download)";

}  // namespace

// Replaces %D with whole days (no padding) and %H, %M, %S with two digits within the day, hour and
// minute. For example, "%D %H:%M:%S" with 90061 gives "1 01:01:01". Negative inputs count as 0,
// and an unknown code such as "%x" is copied as it stands.
std::string FormatTimeSpan(const std::string& a_sPattern, long long a_nSeconds) {
  a_nSeconds = std::max(0LL, a_nSeconds);
  std::string out;
  for (std::size_t i = 0; i < a_sPattern.size(); ++i) {
    // A '%' that ends the pattern is copied literally.
    if (a_sPattern[i] != '%' || i + 1 == a_sPattern.size()) {
      out += a_sPattern[i];
      continue;
    }
    const char code = a_sPattern[++i];
    switch (code) {
      case 'D': out += std::to_string(a_nSeconds / 86400); break;
      // The hours wrap at 24, so a pattern without %D drops whole days.
      case 'H': out += FormatString("%02lld", (a_nSeconds / 3600) % 24); break;
      case 'M': out += FormatString("%02lld", (a_nSeconds / 60) % 60); break;
      case 'S': out += FormatString("%02lld", a_nSeconds % 60); break;
      case '%': out += '%'; break;
      default:
        out += '%';
        out += code;
        break;
    }
  }
  return out;
}

CQuorvexPatcherDlg::CQuorvexPatcherDlg(CWnd* a_pParent) : CDialog(IDD_QUORVEXPATCHER_DIALOG, a_pParent) {
  qx::patcher::RegisterPatcherResources();
  m_hIcon = ::LoadIcon(IDR_MAINFRAME);
}

CQuorvexPatcherDlg::~CQuorvexPatcherDlg() = default;

// Null when there is no main window or when it is not this dialog type.
CQuorvexPatcherDlg* CQuorvexPatcherDlg::MainDialog() { return dynamic_cast<CQuorvexPatcherDlg*>(AfxGetMainWnd()); }

void CQuorvexPatcherDlg::SetAutomation(bool a_bAutomation, const std::string& a_sBackupPath) {
  m_bAutomation = a_bAutomation;
  m_strArgBackupPath = a_sBackupPath;
}

void CQuorvexPatcherDlg::SetUseBrowser(bool a_bUseBrowser) { m_bUseBrowser = a_bUseBrowser; }

void CQuorvexPatcherDlg::SetTargetVersion(const std::string& a_sVersion) { m_strTargetVersion = a_sVersion; }

void CQuorvexPatcherDlg::SetMaintenanceVersion(const std::string& a_sVersion) { m_strMaintenanceVersion = a_sVersion; }

void CQuorvexPatcherDlg::SetStatusText(const std::string& a_sText) { SetDlgItemText(IDC_STATUS, a_sText); }

std::string CQuorvexPatcherDlg::GetStatusText() const {
  std::string text;
  GetDlgItemText(IDC_STATUS, text);
  return text;
}

void CQuorvexPatcherDlg::DoDataExchange(CDataExchange* a_pDX) {
  CDialog::DoDataExchange(a_pDX);
  DDX_Control(a_pDX, IDC_PROGRESS, m_progress);
  DDX_Control(a_pDX, IDC_BROWSER, m_browser);
  DDX_Control(a_pDX, IDC_TEXTVIEW, m_edit);
}

LRESULT CQuorvexPatcherDlg::WindowProc(UINT a_nMessage, WPARAM a_wParam, LPARAM a_lParam) {
  switch (a_nMessage) {
    case WM_PATCHER_SETPOS:
      m_progress.SetPos(static_cast<int>(a_wParam));
      m_progress.RedrawWindow(nullptr, nullptr, RDW_UPDATENOW | RDW_ERASE | RDW_INVALIDATE);
      return 0;
    case WM_PATCHER_SETRANGE:
      m_progress.SetRange32(static_cast<int>(a_wParam), static_cast<int>(a_lParam));
      return 0;
    case WM_PATCHER_SETSTATUS:
      if (a_wParam) SetStatusText(reinterpret_cast<const char*>(a_wParam));
      return 0;
    case WM_PATCHER_DOWNLOADSTART:
      // This is the baseline, so the rate counts only bytes fetched since this download started.
      // The tick count restarts at 1.
      m_nStartBytes = GetTransferProgress().bytesDone;
      m_nTicks = 1;
      return 0;
    default:
      return CDialog::WindowProc(a_nMessage, a_wParam, a_lParam);
  }
}

std::string CQuorvexPatcherDlg::DownloadStatusText() {
  const TransferProgress& progress = GetTransferProgress();
  std::string text = progress.GetCurrentFileText();
  const std::size_t resuming = text.find(kResumingSuffix);
  if (resuming != std::string::npos) text.erase(resuming);

  // The bytes still to fetch at the average rate since the download started.
  const std::int32_t done = progress.bytesDone;
  const std::int32_t total = progress.bytesTotal;
  // Unsigned arithmetic, so the differences wrap instead of overflowing a signed int. With fetched
  // at 0 the estimate stays 0.
  const std::uint32_t fetched = static_cast<std::uint32_t>(done) - static_cast<std::uint32_t>(m_nStartBytes);
  const std::uint32_t missing = static_cast<std::uint32_t>(total) - static_cast<std::uint32_t>(done);
  // The exact ceiling of ticks / fetched * missing (in floating point the
  // product may land a hair above a whole number and round up a second).
  std::uint64_t estimate = 0;
  if (fetched != 0) {
    const std::uint64_t ticks = static_cast<std::uint32_t>(m_nTicks);
    // Ceiling of ticks × missing / fetched in 64 bits, so two 32-bit factors cannot overflow. For
    // example, 3 ticks, 2000 fetched and 1000 missing give (3000 + 1999) / 2000 = 2.
    estimate = (ticks * missing + fetched - 1) / fetched;
  }
  // The estimate is in ticks, and the time-left pattern shows it as seconds.
  m_nSecondsLeft = static_cast<int>(std::min<std::uint64_t>(estimate, INT_MAX));

  // Kilobytes by integer division: 1535 bytes shows as 1.
  text += FormatString(qx::patcher::LoadPatcherString(IDS_KB_PROGRESS).c_str(), done / 1024, total / 1024);
  text += FormatTimeSpan(qx::patcher::LoadPatcherString(IDS_TIME_LEFT), m_nSecondsLeft);
  return text;
}

void CQuorvexPatcherDlg::OnTimer(UINT_PTR a_nIdEvent) {
  switch (a_nIdEvent) {
    case TIMER_START_RUN:
      // The run pumps messages itself, so the timer is killed first to keep a later tick from
      // starting the run again.
      KillTimer(TIMER_START_RUN);
      RunPatchRun();
      break;
    case TIMER_ACTIVITY:
      m_progress.StepIt();
      qx::ui::PumpWaitingMessages();
      break;
    case TIMER_DOWNLOAD_PROGRESS:
      // Nothing updates while no worker thread exists, so m_nTicks counts only ticks seen during a
      // transfer.
      if (MyThread_c::HasInstance()) {
        SetStatusText(DownloadStatusText());
        m_progress.SetPos(GetTransferProgress().bytesDone);
        ++m_nTicks;
      }
      break;
    default:
      break;
  }
  CDialog::OnTimer(a_nIdEvent);
}

void CQuorvexPatcherDlg::OnCancel() {
  // Cancel is refused while patching. The warning blocks this thread for half a second and then
  // the previous status returns.
  if (m_bPatching) {
    const std::string status = GetStatusText();
    SetStatusText("YOU CAN NOT ABORT WHILE PATCHING!");
    WriteLog("User tried to abort while patching");
    MessageBeep(MB_OK);
    Sleep(500);
    SetStatusText(status);
    return;
  }
  // Once the run has asked to quit (after EndRun or a failed start), Cancel closes without a
  // question.
  if (IsQuitRequested()) {
    EndDialog(IDCANCEL);
    return;
  }
  if (AfxMessageBox("Are you sure you want to cancel ?", MB_YESNO) != IDYES) return;
  SetStatusText("Aborting...");
  WriteLog("User aborted operation.");
  // The worker's socket gets the abort flag. While m_bBusy, the window stays open and the run sees
  // the quit request itself.
  if (MyThread_c::HasInstance() && MyThread_c::GetInstance()->GetSocket()) {
    MyThread_c::GetInstance()->GetSocket()->SetAbort(true);
  }
  SetQuitRequested(true);
  if (!m_bBusy) EndDialog(IDCANCEL);
}

BOOL CQuorvexPatcherDlg::OnCommand(WPARAM a_wParam, LPARAM a_lParam) {
  // Browser events arrive as WM_COMMAND from IDC_BROWSER with the dispatch id in the high word.
  // The event's address is taken for every such event before the id is tested.
  if (LOWORD(a_wParam) == IDC_BROWSER) {
    const WORD event = HIWORD(a_wParam);
    const std::optional<std::string> address = m_browser.TakeEventAddress(event);
    if (event == DISPID_NAVIGATECOMPLETE2) {
      OnNavigateComplete();
      return TRUE;
    }
    if (event == DISPID_NEWWINDOW3) {
      if (address) OnNewWindow(*address);
      return TRUE;
    }
  }
  return CDialog::OnCommand(a_wParam, a_lParam);
}

void CQuorvexPatcherDlg::OnNewWindow(const std::string& a_sAddress) {
  // Only web addresses go to the browser: the page is not to start programs
  // or open local files through the shell.
  const bool web = qx::StartsWithNoCase(a_sAddress, "http://") || qx::StartsWithNoCase(a_sAddress, "https://");
  if (!web) {
    WriteLog("CQuorvexPatcherDlg::OnNewWindow(): not opened: " + a_sAddress);
    return;
  }
  ShellExecuteA(nullptr, nullptr, a_sAddress.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void CQuorvexPatcherDlg::OnOK() {
  std::string button;
  GetDlgItemText(IDOK, button);
  // The caption decides: only "Start Quorvex Online" starts the launcher, and every other caption
  // just closes the window.
  if (qx::EqualNoCase(button, "Start Quorvex Online")) {
    if (!qx::patcher::SpawnLauncher(m_strWorkDir + "Quorvex.exe")) {
      AfxMessageBox("The launcher could not be started. Try running QX manually");
    }
  }
  EndDialog(IDOK);
}

void CQuorvexPatcherDlg::OnDestroy() {
  // The worker is stopped while the window still exists, before the base class destroys it.
  MyThread_c::StopWorker();
  m_edit.SetFont(nullptr);
  CDialog::OnDestroy();
}

void CQuorvexPatcherDlg::OnSysCommand(UINT a_nId, LPARAM a_lParam) {
  // The low four bits of a WM_SYSCOMMAND id are used by the system, so they are masked off before
  // the comparison.
  if ((a_nId & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about;
    about.DoModal();
    return;
  }
  CDialog::OnSysCommand(a_nId, a_lParam);
}

void CQuorvexPatcherDlg::OnPaint() {
  // Minimised, the window shows its icon centred; the renderer draws it from
  // the window's icon, so there is nothing to draw here.
  CDialog::OnPaint();
}

HICON CQuorvexPatcherDlg::OnQueryDragIcon() { return m_hIcon; }

CAboutDlg::CAboutDlg() : CDialog(IDD_ABOUTBOX) { qx::patcher::RegisterPatcherResources(); }

void CQuorvexPatcherDlg::ShowFraction(float a_fFraction, UINT a_nStringId, bool a_bWithSuffix,
                                      int& a_rnLastPosition) {
  // A fraction outside 0..1 (or not a number) is shown at the nearer end.
  const float fraction = std::isnan(a_fFraction) ? 0.0f : std::clamp(a_fFraction, 0.0f, 1.0f);
  // Truncated to tenths of a percent: 0.4567 gives 456, shown as 45.6. A call that lands on the
  // same position redraws nothing and pumps no messages.
  const int position = static_cast<int>(fraction * 1000);
  if (position == a_rnLastPosition) return;
  CQuorvexPatcherDlg* dialog = MainDialog();
  if (!dialog) return;
  dialog->m_progress.SetPos(position);
  const std::string pattern = qx::patcher::LoadPatcherString(a_nStringId);
  const double percent = position / 10.0;
  dialog->SetStatusText(a_bWithSuffix ? FormatString(pattern.c_str(), percent, dialog->m_strStatusSuffix.c_str())
                                      : FormatString(pattern.c_str(), percent));
  a_rnLastPosition = position;
  qx::ui::PumpWaitingMessages();
}

void CQuorvexPatcherDlg::PatchDatabaseProgress(float a_fFraction) {
  // The last position is static and lasts the whole process. It starts at 100, so a first fraction
  // that maps to 100 (10.0%) is not shown.
  static int s_nLastPosition = 100;
  ShowFraction(a_fFraction, IDS_PATCHING_RDB_PROGRESS, true, s_nLastPosition);
}

void CQuorvexPatcherDlg::ItemDataProgress(float a_fFraction) {
  static int s_nLastPosition = 100;
  ShowFraction(a_fFraction, IDS_PATCHING_ITEMDATA, true, s_nLastPosition);
}

void CQuorvexPatcherDlg::ConversionProgress(float a_fFraction) {
  static int s_nLastPosition = 100;
  ShowFraction(a_fFraction, IDS_CONVERTING_RDB, false, s_nLastPosition);
}

// Always returns 0. The status text changes only for a non-null text, and the position is clamped
// into int range before it reaches the progress bar.
int CQuorvexPatcherDlg::RebuildProgress(long a_nPosition, int /*a_nReserved*/, const char* a_pzText) {
  CQuorvexPatcherDlg* dialog = MainDialog();
  if (!dialog) return 0;
  if (a_pzText) dialog->SetStatusText(a_pzText);
  dialog->m_progress.SetPos(static_cast<int>(std::clamp<long>(a_nPosition, INT_MIN, INT_MAX)));
  qx::ui::PumpWaitingMessages();
  return 0;
}
