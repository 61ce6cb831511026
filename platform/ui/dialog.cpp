/*
 * Builds and runs dialogs in the window model. CreateFromTemplate turns a dialog template into one
 * dialog state plus one child state per control, all registered under the model lock. Each child
 * owns a wrapper object that matches its kind. Create shows the dialog without a loop of its own,
 * while DoModal runs a message loop until EndDialog clears m_bContinueModal or the window goes
 * away. When the loop is idle, OnModalIdle first plays clicks from the answers list, then hands
 * over to an interactive renderer. With no user at all, it closes the dialog and finally cancels
 * it. The idle delay is shared process-wide and is read at the start of each modal loop.
 */
#include "platform/ui/dialog.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "platform/ui/answers.h"
#include "platform/ui/renderer.h"
#include "platform/ui/transcript.h"
#include "platform/ui/ui_internal.h"
#include "platform/ui/web_hosting.h"
#include "platform/ui/web_view.h"

using namespace qx::ui::detail;

namespace {

// Milliseconds of quiet before the modal loop's idle handler runs; atomic because
// SetModalIdleDelay may run on any thread.
std::atomic<long long> g_idleDelayMs{200};

// Any kind the switch does not name gets a plain CWnd.
std::unique_ptr<CWnd> MakeWrapper(ControlKind kind) {
  switch (kind) {
    case ControlKind::kEdit: return std::make_unique<CEdit>();
    case ControlKind::kButton:
    case ControlKind::kDefaultButton:
    case ControlKind::kCheckBox:
    case ControlKind::kGroupBox:
    case ControlKind::kIconButton: return std::make_unique<CButton>();
    case ControlKind::kProgressBar: return std::make_unique<CProgressCtrl>();
    case ControlKind::kStatic: return std::make_unique<CStatic>();
    case ControlKind::kBrowser: return std::make_unique<CWebBrowser2>();
  }
  return std::make_unique<CWnd>();
}

// The bits returned here are OR'ed onto the template's style, so an icon button carries BS_ICON
// even if its template entry omits it.
DWORD ImpliedStyle(ControlKind kind) {
  switch (kind) {
    case ControlKind::kDefaultButton: return BS_DEFPUSHBUTTON;
    case ControlKind::kCheckBox: return BS_AUTOCHECKBOX;
    case ControlKind::kGroupBox: return BS_GROUPBOX;
    case ControlKind::kIconButton: return BS_ICON;
    default: return 0;
  }
}

// The button of `dialog` that `target` names (qx::ui::FindButtonByName) and
// what the user calls it; without a match, `label` is the target as written.
std::optional<int> FindButton(HWND dialog, const std::string& target, std::string& label) {
  // If no button matches, `label` is left unchanged; it also stays unchanged when DescribeWindow
  // gives nothing for the found control.
  const auto id = qx::ui::FindButtonByName(dialog, target);
  if (!id) return std::nullopt;
  if (const auto info = qx::ui::DescribeWindow(::GetDlgItem(dialog, *id))) label = qx::ui::ControlLabel(*info);
  return id;
}

}  // namespace

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  // A control that already has a handle is left alone, so repeated data exchanges do not attach it
  // twice.
  if (!dx || !dx->m_pDlgWnd || control.m_hWnd) return;
  control.SubclassDlgItem(static_cast<UINT>(id), dx->m_pDlgWnd);
}

CDialog::CDialog(UINT idTemplate, CWnd* parent) : m_nIDTemplate(idTemplate), m_pParentWnd(parent) {}

CDialog::~CDialog() = default;

BOOL CDialog::CreateFromTemplate(CWnd* parent) {
  // A dialog object holds one window at a time.
  if (m_hWnd) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto dialogTemplate = qx::ui::FindDialogTemplate(m_nIDTemplate);
  if (!dialogTemplate) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return FALSE;
  }
  const DialogTemplate_t& t = *dialogTemplate;
  // Web views are hosted as the enabled manager's sites say (asked before
  // the model is locked: the sites are the program's code).
  std::vector<std::optional<WebViewHostInfo_t>> hosting(t.controls.size());
  for (size_t i = 0; i < t.controls.size(); ++i) {
    if (t.controls[i].kind == ControlKind::kBrowser) hosting[i] = qx::ui::HostInfoForNewWebView();
  }
  // The dialog and all its controls are added while the lock is held, so they appear together.
  std::lock_guard lock(ModelLock());
  auto d = std::make_shared<WindowState>();
  d->kind = WindowKind::kDialog;
  d->style = t.style;
  d->id = static_cast<int>(t.id);
  d->text = t.caption;
  d->rect = qx::ui::DialogUnitsToPixels(t.x, t.y, t.cx, t.cy);
  d->parent = parent ? parent->m_hWnd : nullptr;
  d->queue = CurrentQueue();
  d->object = this;
  // The enabled state comes from WS_DISABLED in the template style; the dialog is not made visible
  // here, since Create or DoModal shows it.
  d->enabled = (t.style & WS_DISABLED) == 0;
  d->hasSystemMenu = (t.style & WS_SYSMENU) != 0;
  if (d->hasSystemMenu) ResetSystemMenu(*d);
  const HWND dialog = AddLocked(d);
  for (size_t i = 0; i < t.controls.size(); ++i) {
    const DialogControl_t& c = t.controls[i];
    auto s = std::make_shared<WindowState>();
    s->kind = WindowKind::kControl;
    s->control = c.kind;
    s->role = c.role;
    s->id = c.id;
    s->text = c.text;
    s->tooltip = c.tooltip;
    s->style = c.style | ImpliedStyle(c.kind);
    // Enabled is read from the template's own style; the implied bits never include WS_DISABLED.
    s->enabled = (c.style & WS_DISABLED) == 0;
    s->visible = true;
    s->rect = qx::ui::DialogUnitsToPixels(c.x, c.y, c.cx, c.cy);
    s->parent = dialog;
    s->queue = d->queue;
    s->image = c.icon ? LoadIcon(c.icon) : nullptr;
    // Only browser controls have a value here; the others receive an empty optional.
    s->webHost = std::move(hosting[i]);
    s->ownObject = MakeWrapper(c.kind);
    s->object = s->ownObject.get();
    // The raw pointer is taken before the state is moved into the model, because `s` is empty
    // after the move.
    CWnd* wrapper = s->ownObject.get();
    const HWND control = AddLocked(std::move(s));
    wrapper->m_hWnd = control;
    d->children.push_back(control);
  }
  m_hWnd = dialog;
  // The notice goes out only after every control exists and m_hWnd is set, so the renderer sees
  // the full control list, including status and progress roles.
  NotifyCreated(*d);
  return TRUE;
}

BOOL CDialog::Create(UINT idTemplate, CWnd* parent) {
  m_nIDTemplate = idTemplate;
  m_pParentWnd = parent;
  if (!CreateFromTemplate(parent)) return FALSE;
  const HWND self = m_hWnd;
  ::SendMessageA(self, WM_INITDIALOG, 0, 0);
  const auto t = qx::ui::FindDialogTemplate(idTemplate);
  if (::IsWindow(self) && t && (t->style & WS_VISIBLE)) ::ShowWindow(self, SW_SHOW);
  return TRUE;
}

INT_PTR CDialog::DoModal() {
  if (!CreateFromTemplate(m_pParentWnd)) return -1;
  const HWND self = m_hWnd;
  // Both values are reset on each run, so every modal run starts with no result and gets its own
  // close-then-cancel sequence on idle.
  m_nModalResult = -1;
  m_nIdleDefaults = 0;
  m_bContinueModal = true;
  ::SendMessageA(self, WM_INITDIALOG, 0, 0);
  // If initialization already ended the dialog, it is never shown.
  if (m_bContinueModal && ::IsWindow(self)) ::ShowWindow(self, SW_SHOW);

  IdleHook idle;
  // The delay is read once here, so a change from SetModalIdleDelay takes effect on the next modal
  // run.
  idle.grace = std::chrono::milliseconds(g_idleDelayMs.load());
  idle.onIdle = [this] { OnModalIdle(); };
  while (m_bContinueModal && ::IsWindow(self)) {
    MSG msg;
    if (!GetMessageInternal(&msg, nullptr, 0, 0, &idle)) {
      // The thread is asked to end: leave the loop and pass the request on.
      PostQuitMessage(static_cast<int>(msg.wParam));
      // A result set earlier by EndDialog is kept; otherwise the dialog ends with -1.
      if (m_bContinueModal) m_nModalResult = -1;
      break;
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  m_bContinueModal = false;
  // The window is destroyed before returning, so DoModal never leaves a window behind.
  if (::IsWindow(self)) ::DestroyWindow(self);
  return m_nModalResult;
}

void CDialog::EndDialog(int result) {
  m_nModalResult = result;
  // The exchange makes only the first EndDialog of a run post the wake message; a later call still
  // replaces the result.
  const bool wasRunning = m_bContinueModal.exchange(false);
  const HWND self = m_hWnd;
  if (!self) return;
  ::ShowWindow(self, SW_HIDE);
  // Wake the loop, which may be waiting (on this thread's idle handling, or
  // on another thread), so that it sees the end.
  if (wasRunning) ::PostMessageA(self, WM_NULL, 0, 0);
}

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
  CDataExchange dx(this, saveAndValidate);
  DoDataExchange(&dx);
  return TRUE;
}

void CDialog::GotoDlgCtrl(CWnd* control) {
  if (control) control->SetFocus();
}

// Data goes from members to controls; OnOK later reads it back the other way.
BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  UpdateData(TRUE);
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::DoDataExchange(CDataExchange*) {}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) return OnInitDialog();
  return CWnd::WindowProc(message, wParam, lParam);
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_CLOSE) {
    // A dialog closes through its Cancel command.
    ::PostMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                   reinterpret_cast<LPARAM>(::GetDlgItem(m_hWnd, IDCANCEL)));
    return 0;
  }
  return CWnd::DefWindowProc(message, wParam, lParam);
}

// Only IDOK and IDCANCEL are handled here; any other id returns FALSE.
BOOL CDialog::OnCommand(WPARAM wParam, LPARAM) {
  switch (LOWORD(wParam)) {
    case IDOK:
      OnOK();
      return TRUE;
    case IDCANCEL:
      OnCancel();
      return TRUE;
    default:
      return FALSE;
  }
}

void CDialog::OnModalIdle() {
  using qx::ui::AnswerSource;
  using qx::ui::CTranscript;
  using qx::ui::TranscriptKind;
  const HWND self = m_hWnd;
  // The idle handler can run after EndDialog and before the loop checks again; it does nothing
  // then.
  if (!self || !m_bContinueModal) return;

  // Clicks from the answers list; one that cannot happen is recorded and the
  // next entry tried.
  while (auto answer = qx::ui::CAnswerList::Instance().NextIf(
             [](const std::string& a) { return qx::ui::ClickTarget(a).has_value(); })) {
    const std::string target = *qx::ui::ClickTarget(*answer);
    std::string label = target;
    const auto id = FindButton(self, target, label);
    // One successful click ends this idle pass, and later entries wait for the next one; a click
    // that fails is recorded with its reason, and the loop moves to the next entry.
    if (id && qx::ui::ClickButton(self, *id, AnswerSource::kList)) return;
    CTranscript::Instance().Record({TranscriptKind::kClick, label, "", "", "", AnswerSource::kList,
                                    id ? "the button cannot be pressed now" : "no such button"});
  }

  const auto renderer = qx::ui::GetRenderer();
  // With a user present, the dialog waits for input rather than being closed by default.
  if (renderer->IsInteractive()) {
    renderer->OnDialogWaiting(self);
    return;
  }

  const std::string caption = qx::ui::WindowText(self);
  // The first idle pass with nobody to answer posts WM_CLOSE, which DefWindowProc turns into a
  // Cancel command. If the dialog is still running on a later pass, the counter is no longer 0,
  // and EndDialog(IDCANCEL) ends it directly.
  if (m_nIdleDefaults++ == 0) {
    CTranscript::Instance().Record({TranscriptKind::kClose, caption, "", "", "", AnswerSource::kDefault,
                                    "nobody to answer: the window is asked to close"});
    ::PostMessageA(self, WM_CLOSE, 0, 0);
  } else {
    CTranscript::Instance().Record({TranscriptKind::kClose, caption, "", "", "", AnswerSource::kDefault,
                                    "nobody to answer and still open: the dialog ends with Cancel"});
    EndDialog(IDCANCEL);
  }
}

BOOL EndDialog(HWND dialog, INT_PTR result) {
  // This works only when the handle's object is a CDialog; any other handle fails with
  // ERROR_INVALID_WINDOW_HANDLE.
  auto* d = dynamic_cast<CDialog*>(CWnd::FromHandle(dialog));
  if (!d) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  d->EndDialog(static_cast<int>(result));
  return TRUE;
}

namespace qx::ui {

// Only the millisecond count is stored, so a finer duration is truncated.
void SetModalIdleDelay(std::chrono::milliseconds delay) { g_idleDelayMs = delay.count(); }

}  // namespace qx::ui
