// The GTK renderer's web views: pages shown by WebKitGTK in a dialog's web
// view control, from a module of their own.
//
// WebKitGTK lives in the module "qxwebview.so", which the GTK renderer loads
// from its own folder the first time a program asks whether it can show web
// pages or a hosted web view control appears (LoadGtkWebViews); the GTK
// module and the programs link nothing of it, so that without WebKitGTK the
// window still shows, with the news as text. The module's entry makes a
// factory that owns what its views share (one web context: one network
// process, and nothing of the pages kept on disk); the factory makes one
// CGtkWebView per hosted control, hosted as its WebViewHostInfo_t says:
//  - no frame round the view when the host's flags ask for no border
//    (the dialog draws the frame, see gtk_dialog.cpp);
//  - the context menu refused when the host says so;
//  - every key pressed with Ctrl held, and Ctrl itself, swallowed before the
//    page sees it when the host says so; other keys reach the page;
//  - window.external: a page script made from the host's properties at the
//    start of every page and frame; a property read is answered by the
//    first property whose name prefix the name begins with, and is undefined
//    for every other name; writes are ignored;
//  - requests for new windows (links with a target of their own, scripts)
//    refused, and reported with their address (onNewWindow);
//  - a page that has finished loading reported with its address
//    (onNavigateComplete); a page that fails to load shows WebKit's own error
//    page and is not reported, nor is the error page, nor a load that was
//    cancelled by the next.
// Navigate loads an address; with navNoHistory the new page takes the place
// of the one shown in the view's history (a first page has none before it).
//
// Threads: everything here runs on the GTK thread, the callbacks included;
// a view must go before its factory. The probes (RunScript, the Address and
// CanGoBack readings) are for tests.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/web_hosting.h"

namespace qx::ui::gtk {

class CGtkWebView {
 public:
  struct Events_t {
    std::function<void(const std::string& address)> onNavigateComplete;
    std::function<void(const std::string& address)> onNewWindow;
  };

  virtual ~CGtkWebView() = default;

  // The view's widget, owned by the view (a dialog adds it to its window).
  virtual GtkWidget* Widget() const = 0;
  virtual void Navigate(const std::string& address, DWORD flags) = 0;

  // The address of the page shown ("" before the first load).
  virtual std::string Address() const = 0;
  virtual bool CanGoBack() const = 0;
  // Runs `script` in the page; `done` gets the result as text (JavaScript's
  // String() of it), or nothing when the script threw or the view went.
  virtual void RunScript(const std::string& script, std::function<void(std::optional<std::string>)> done) = 0;
};

class CGtkWebViewFactory {
 public:
  virtual ~CGtkWebViewFactory() = default;
  virtual std::unique_ptr<CGtkWebView> MakeView(const WebViewHostInfo_t& host, CGtkWebView::Events_t events) = 0;
};

// The module's entry point, looked up by this name: makes a factory; FALSE,
// with `error` set, when WebKitGTK cannot start, which includes every call
// from a thread other than the first caller's (WebKit keeps the thread that
// first used it for the whole process: a second renderer of a process shows
// no web pages).
inline constexpr const char* kGtkWebViewEntry = "QxCreateGtkWebViews";
using GtkWebViewEntry_t = bool (*)(std::unique_ptr<CGtkWebViewFactory>* factory, std::string* error);

// Loads the module from the GTK module's folder (any thread; it stays
// loaded); its entry, or null with why in `error`.
GtkWebViewEntry_t LoadGtkWebViews(std::string* error);

}  // namespace qx::ui::gtk
