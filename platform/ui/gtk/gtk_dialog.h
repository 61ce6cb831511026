// CGtkDialogView: the GTK window of one dialog of the window model.
//
// Made from the model when the dialog appears: a window with a title bar of
// its own (icon and system menu, caption, minimise and close boxes) over a
// fixed area where each control of the template has its widget, at its place
// scaled from dialog units by the window font's cell (gtk_renderer.h).
// Refresh(hwnd) shows the model's present state of the dialog or of one of
// its controls, reading it from the model; the view keeps only its widgets
// and what it needs to tell whether a widget is up to date. A hosted web
// view control shows its page (gtk_web_view.h), framed unless its host asks
// for no border, and loads each navigation the program asks for; its events
// go to the dialog (web_view.h). Keys typed into the page are the page's:
// the dialog's Enter and Escape do not take them.
//
// A user's acts go to the model (gtk_renderer.h). GTK thread only; the view
// owns its window and destroys it with itself.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/gtk/gtk_renderer.h"
#include "platform/ui/gtk/gtk_web_view.h"
#include "platform/ui/window.h"

namespace qx::ui::gtk {

// What a view needs of the renderer that holds it.
class CGtkDialogView;

class CGtkDialogHost {
 public:
  virtual ~CGtkDialogHost() = default;
  // The window that a window or question appearing now is modal to: the
  // program's most recent window on the screen other than `except`; null
  // for none.
  virtual GtkWindow* CurrentOwner(HWND except) = 0;
  // What makes the pages of hosted web view controls; null when this
  // renderer cannot show web pages (they are then empty places).
  virtual CGtkWebViewFactory* WebViews() = 0;
  // `view`'s window is about to close (be hidden or destroyed) and shows
  // its last state.
  virtual void WindowClosing(const CGtkDialogView& view) = 0;
};

class CGtkDialogView {
 public:
  CGtkDialogView(HWND dialog, CGtkDialogHost& host);
  ~CGtkDialogView();
  CGtkDialogView(const CGtkDialogView&) = delete;
  CGtkDialogView& operator=(const CGtkDialogView&) = delete;

  // FALSE when the dialog was gone before its window could be made.
  bool Valid() const { return m_pWindow != nullptr; }
  HWND Handle() const { return m_hWnd; }
  GtkWindow* Window() const { return GTK_WINDOW(m_pWindow); }
  bool OnScreen() const;
  // Shows the present state (read just now from the model) of the dialog or
  // of one of its controls; other windows are ignored.
  void Refresh(const WindowInfo_t& info);

  // Widgets a user acts on; null when there is none.
  GtkWidget* ControlWidget(int id) const;
  GtkWidget* CloseBox() const;
  GtkWidget* MenuButton() const { return m_pMenuButton; }
  GtkWidget* MenuItem(UINT id) const;

  GtkDialogView_t Inspect() const;
  // The page of web view control `id`; null when it shows none.
  CGtkWebView* WebView(int id) const;

 private:
  struct Control_t {
    HWND hwnd = nullptr;
    int id = 0;
    ControlKind kind = ControlKind::kStatic;
    DWORD style = 0;
    int templateIndex = -1;
    GtkWidget* place = nullptr;   // in the fixed area: the control's exact rectangle
    GtkWidget* outer = nullptr;   // the control's outermost widget, in the place
    GtkWidget* widget = nullptr;  // what shows the state (label, button, entry, text view, bar, image)
    gulong clicked = 0;
    HICON shownImage = nullptr;
    std::string shownCss;
    std::unique_ptr<CGtkWebView> webView;  // the page of a hosted web view control
    unsigned navigated = 0;                // navigation requests it has loaded
  };

  void Build(const WindowInfo_t& dialog);
  void MeasureCell();
  void MakeControl(Control_t& c, const WindowInfo_t& info);
  std::unique_ptr<CGtkWebView> MakeWebView(const Control_t& c, const WindowInfo_t& info);
  bool FocusInWebView() const;
  void RefreshDialog(const WindowInfo_t& info);
  void RefreshControl(Control_t& c, const WindowInfo_t& info);
  void RefreshSystemMenu(const WindowInfo_t& info);
  void RefreshIcons(const WindowInfo_t& info);
  void Show();
  RECT DisplayRect(const Control_t& c, const RECT& model) const;
  int ScaleX(long v) const;
  int ScaleY(long v) const;
  Control_t* FindControl(HWND hwnd);

  void OnClicked(Control_t& c);
  void OnSystemMenuItem(UINT id);
  void OnCloseBox();
  bool OnKey(GdkEventKey* event);

  static void OnClickedSignal(GtkButton* button, gpointer data);
  static void OnMenuItemSignal(GtkMenuItem* item, gpointer data);
  static gboolean OnDeleteSignal(GtkWidget* window, GdkEvent* event, gpointer data);
  static gboolean OnKeySignal(GtkWidget* window, GdkEventKey* event, gpointer data);

  CGtkDialogHost& m_host;
  HWND m_hWnd = nullptr;
  UINT m_nTemplate = 0;
  GtkWidget* m_pWindow = nullptr;
  GtkWidget* m_pHeader = nullptr;
  GtkWidget* m_pMenuButton = nullptr;
  GtkWidget* m_pMenuImage = nullptr;
  GtkWidget* m_pMenu = nullptr;
  GtkWidget* m_pArea = nullptr;  // GtkFixed
  int m_nCellX = 6, m_nCellY = 13;
  bool m_bShownOnce = false;
  HICON m_hShownBig = nullptr, m_hShownSmall = nullptr;
  std::vector<Control_t> m_controls;
};

}  // namespace qx::ui::gtk
