// Hosting of web views: whether a program's dialogs show web pages at all,
// and how each web view looks and behaves towards the user.
//
// A web view control (ControlKind::kBrowser, see web_view.h) shows pages only
// in a program that has enabled control hosting, once, before it makes its
// windows: AfxEnableControlContainer(manager). When a dialog is made, the
// enabled manager makes a site for each of its web view controls
// (CreateSite), and the site's GetHostInfo says how that view is hosted: its
// border, whether the page gets its context menu and its Ctrl shortcuts, and
// the object the page's scripts reach as window.external. The model keeps
// that answer with the control (WindowInfo_t::webHost) and the site goes
// again, so that a renderer, on a thread of its own, never calls the
// program's objects. Without an enabled manager a web view control is made
// all the same, as an empty place that shows nothing, as a dialog whose
// template holds a control that cannot be created is made without it.
//
// Ownership: the program owns its manager; it stays enabled until another
// (or none) is enabled or it is destroyed. CreateSite and GetHostInfo run on
// the thread that makes the dialog, with the manager's registration held:
// they must not enable another manager.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32.h"

// GetHostInfo flags: the view has no 3-D border.
inline constexpr DWORD DOCHOSTUIFLAG_NO3DBORDER = 0x4;

// One property of the object a page's scripts reach as window.external: a
// read-only text, answered for every property name that begins with
// `namePrefix` (letter case counts). Names no property claims are undefined
// to the page; the first property whose prefix matches answers.
struct ExternalProperty_t {
  std::string namePrefix;
  std::string value;
};

struct WebViewHostInfo_t {
  DWORD flags = 0;            // DOCHOSTUIFLAG_*
  bool contextMenu = true;    // false: right clicks (and the menu key) show no menu
  bool ctrlShortcuts = true;  // false: every key pressed while Ctrl is held (Ctrl itself too) is
                              // swallowed before the page sees it
  std::vector<ExternalProperty_t> external;  // empty: window.external is the page's own
};

class COleControlSite {
 public:
  virtual ~COleControlSite();
  // How this site's web view is hosted; the base class leaves `info` as it
  // comes: a border, the page's own menu and shortcuts, no external object.
  virtual void GetHostInfo(WebViewHostInfo_t& info);
};

class COccManager {
 public:
  virtual ~COccManager();
  // A site for one web view control of a dialog being made; the base class
  // makes a plain COleControlSite.
  virtual std::unique_ptr<COleControlSite> CreateSite();
};

// Enables control hosting with `manager` for the dialogs made from now on;
// null disables it again. Any thread.
void AfxEnableControlContainer(COccManager* manager);

namespace qx::ui {

// How a web view control made now is hosted: the enabled manager's site's
// answer, or nothing when hosting is not enabled.
std::optional<WebViewHostInfo_t> HostInfoForNewWebView();

}  // namespace qx::ui
