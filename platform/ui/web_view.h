// Web view controls (ControlKind::kBrowser): the place of a web page in a
// dialog, what the program asks of it and what it reports back.
//
// Whether and how a web view shows pages is its hosting (web_hosting.h). A
// renderer that can show web pages (CRenderer::CanShowWebPages) shows one in
// every hosted web view control; other renderers, and controls made without
// hosting, show nothing there.
//
// Navigation. CWebBrowser2::Navigate2 asks the view to load an address. The
// model keeps the last request and counts requests (WindowInfo_t), so that
// a renderer loads each request once, also one for the same address again.
// With navNoHistory the load leaves no earlier page for the user to go back
// to.
//
// Events. A web view reports what happens in it to its dialog, posted, as
// WM_COMMAND with the control's id in the low word of wParam, the event's
// number in the high word and the control's handle as lParam:
//  - DISPID_NAVIGATECOMPLETE2: a page has finished loading (not a page that
//    failed to load, nor the error page shown in its place);
//  - DISPID_NEWWINDOW3: a page asked for a new window (a link with a target
//    of its own, a script). A web view never opens windows itself: the
//    request is refused, and the dialog decides what becomes of its address.
// The event's address waits with the control until the dialog takes it
// (TakeEventAddress); the oldest are dropped beyond kMaxWebViewEvents.
// Renderers report with ReportWebViewEvent.
//
// Thread-safety: every function here may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/ui/window.h"

// Navigate2 flags.
inline constexpr DWORD navNoHistory = 0x2;

// Web view events (the notification codes of its WM_COMMAND).
inline constexpr WORD DISPID_NAVIGATECOMPLETE2 = 252;
inline constexpr WORD DISPID_NEWWINDOW3 = 273;

class CWebBrowser2 : public CWnd {
 public:
  ~CWebBrowser2() override;
  // Loads `url` in the view (navNoHistory or 0). The page is loaded into the
  // view itself, with no data posted and no extra headers.
  void Navigate2(const std::string& url, DWORD flags = 0);
  // The address of the oldest event `event` not taken yet; nothing when none waits.
  std::optional<std::string> TakeEventAddress(WORD event);
};

namespace qx::ui {

inline constexpr std::size_t kMaxWebViewEvents = 64;

// Reports event `event` of web view `control` with `address` to its dialog
// (see above); FALSE when `control` is no web view.
BOOL ReportWebViewEvent(HWND control, WORD event, const std::string& address);

}  // namespace qx::ui
