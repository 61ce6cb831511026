#include "platform/ui/web_view.h"

#include "platform/ui/message_queue.h"
#include "platform/ui/ui_internal.h"

using namespace qx::ui::detail;

namespace {

// The state of web view `hwnd`; null (with the last error set) for anything else.
std::shared_ptr<WindowState> WebViewLocked(HWND hwnd) {
  auto s = FindLocked(hwnd);
  if (!s || s->kind != WindowKind::kControl || s->control != ControlKind::kBrowser) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return s;
}

}  // namespace

// Out of line: a program that makes dialogs links this file, and with it
// ReportWebViewEvent for its renderer module.
CWebBrowser2::~CWebBrowser2() = default;

void CWebBrowser2::Navigate2(const std::string& url, DWORD flags) {
  std::lock_guard lock(ModelLock());
  auto s = WebViewLocked(m_hWnd);
  if (!s) return;
  s->navigateAddress = url;
  s->navigateFlags = flags;
  ++s->navigations;
  NotifyState(*s);
}

std::optional<std::string> CWebBrowser2::TakeEventAddress(WORD event) {
  std::lock_guard lock(ModelLock());
  auto s = WebViewLocked(m_hWnd);
  if (!s) return std::nullopt;
  for (auto it = s->webEvents.begin(); it != s->webEvents.end(); ++it) {
    if (it->first == event) {
      std::string address = std::move(it->second);
      s->webEvents.erase(it);
      return address;
    }
  }
  return std::nullopt;
}

namespace qx::ui {

BOOL ReportWebViewEvent(HWND control, WORD event, const std::string& address) {
  HWND dialog = nullptr;
  int id = 0;
  {
    std::lock_guard lock(ModelLock());
    auto s = WebViewLocked(control);
    if (!s) return FALSE;
    s->webEvents.emplace_back(event, address);
    if (s->webEvents.size() > kMaxWebViewEvents) s->webEvents.pop_front();
    dialog = s->parent;
    id = s->id;
  }
  return PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), event), reinterpret_cast<LPARAM>(control));
}

}  // namespace qx::ui
