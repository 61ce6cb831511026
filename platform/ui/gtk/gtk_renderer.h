// The GTK renderer: the window model shown in real GTK 3 windows.
//
// The renderer lives in a module of its own, "qxgtk.so", that the program
// loads at run time (platform/ui/renderer_choice.h); the programs link no GTK.
// The module uses the window model of the program that loads it, so such a
// program exports its symbols (CMake ENABLE_EXPORTS). This header needs no
// GTK: it is what programs and tests see of the module.
//
// What is shown. Each dialog becomes a window laid out from its template:
// dialog units become pixels through the cell of the window's own font (the
// average width of the alphabet and the font's height, as the platform
// computes its dialog base units), so the model's rectangles, laid out for a
// 6 x 13 cell, are scaled by that cell. The title bar is drawn by the window
// itself: the program icon, which opens the system menu (the model's items,
// "About" included), the caption, a minimise box where the style has one, and
// the close box, which sends WM_SYSCOMMAND SC_CLOSE (and so WM_CLOSE) to the
// dialog, as the window manager's close does. Controls: statics (sunken ones
// framed, icon statics as images), group boxes, single-line edits, the
// read-only multi-line text view (with the font set on it), the smooth
// progress bar (range and position), push buttons with their '&' mnemonics,
// the default button (Enter), check boxes and icon buttons; Escape sends
// IDCANCEL. Web view controls show their pages (see below). Every
// change the model reports is read back from the model when it is shown; the
// renderer keeps no copy of window state. Text that is not UTF-8 is taken as
// Windows-1252, the system's ANSI code page.
//
// The user's acts go to the model as a user's would: a button press through
// qx::ui::ClickButton (recorded in the transcript with the source
// "terminal", the renderer's user), a check box the same way (the model
// keeps the check state; the widget follows it), system-menu items as
// WM_SYSCOMMAND, the close box as WM_SYSCOMMAND SC_CLOSE (recorded as a
// "close" entry). A window that appears while another of the program's
// windows is shown is modal to it (as a modal dialog disables its owner), and
// so are message boxes and the folder chooser, also those asked without an
// owner.
//
// Questions: message boxes are GTK message dialogs with the request's caption
// and text and its buttons in the model's order ("OK"; "Yes"/"No";
// "OK"/"Cancel"; "Retry"/"Cancel"; ...). A box with a Cancel button may be
// closed (Cancel), an OK-only box too (OK); others cannot. The folder picker
// is a GTK folder chooser titled with the request's title. The answers list
// and the transcript work as with every renderer (the model consults the list
// first and records everything).
//
// Threads. GTK runs on a thread of its own, started with the renderer, and
// nothing else touches GTK. The program's thread only hands changes over
// (coalesced per window) and never waits for GTK, so a window stays
// responsive and repaints while the program's thread is busy in a long step
// that pumps its messages only now and then (a download's wait, patch
// application), which GTK on the program's thread could not do. Clicks reach
// the program as posted messages, handled when its thread next pumps, as
// they would be under the system. The GTK thread reads window state under the
// model's lock and never waits for the program's thread.
//
// Web views: a web view control hosted by the program (web_hosting.h) shows
// its pages in WebKitGTK, from the module of gtk_web_view.h, which the
// renderer loads the first time it is asked whether it can show web pages
// (CanShowWebPages: only when that module loads and starts) or a hosted web
// view appears. Without it, and for controls made without hosting, the
// control is an empty place.
//
// Nobody at the display: with QX_UNATTENDED=1 in the environment the
// renderer shows everything but takes no user (IsInteractive is false), so
// that the model's safe answers apply where the answers list has none, as on
// a console without a terminal: for runs on a virtual display.
//
// A picture at the end: with QX_SCREENSHOT=<file>, each time one of the
// program's dialog windows closes (is hidden or destroyed) a PNG of it as it
// was shown last is written to that file, so the file holds the program's
// last window as it ended. Why it could not be written goes to standard
// error.
//
// Probes (for tests): the functions below read what the widgets show, save
// pictures and act as a user with synthesized pointer clicks. Each waits for
// the GTK thread (up to a few seconds) and must not be called from a
// renderer notification or while holding the model's lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/renderer.h"
#include "platform/ui/resources.h"

namespace qx::ui {

// One control as its widget shows it.
struct GtkControlView_t {
  int id = 0;
  ControlKind kind = ControlKind::kStatic;
  std::string widget;    // the GTK type: "GtkButton", "GtkLabel", ...
  std::string text;      // what the user reads (mnemonic marks removed)
  char mnemonic = 0;     // the key of an underlined letter, lower case; 0 for none
  bool sensitive = false;
  bool visible = false;
  bool active = false;      // a check box's check
  bool isDefault = false;   // the default button
  bool hasImage = false;    // an icon is drawn
  double fraction = 0;      // a progress bar's filled part, 0..1
  std::string font;         // the text's font (Pango description)
  // A web view control: `text` is the address of the page it shows, the
  // widget is "WebKitWebView" when it shows pages ("GtkBox" when it cannot).
  bool framed = false;      // drawn with a border
  bool canGoBack = false;   // its history has a page before the one shown
  int x = 0, y = 0, width = 0, height = 0;  // place in the window's client area, pixels
};

// A window as shown.
struct GtkDialogView_t {
  std::string title;
  bool visible = false;
  bool sensitive = false;
  bool modal = false;
  bool hasIcon = false;
  bool minimizeBox = false;
  int baseX = 0, baseY = 0;      // the font's cell: pixels per 4 x 8 dialog units
  int width = 0, height = 0;     // the client area
  std::vector<std::string> systemMenu;  // item labels as shown; "-" for a separator
  std::vector<GtkControlView_t> controls;
};

// The open question (message box or folder chooser), as shown.
struct GtkQuestionView_t {
  bool folderChooser = false;
  std::string title;
  std::string text;
  std::vector<std::string> buttons;  // labels as shown, in order
  bool modal = false;
  std::string ownerTitle;  // the window it is modal to; "" for none
  bool closable = false;   // has a close box
};

class CGtkRenderer : public CRenderer {
 public:
  // What the window of `dialog` shows; nothing when it has no window.
  virtual std::optional<GtkDialogView_t> InspectDialog(HWND dialog) = 0;
  // The question shown last, waiting up to `waitMs` for one to appear.
  virtual std::optional<GtkQuestionView_t> InspectQuestion(int waitMs) = 0;

  // Synthesized pointer clicks (press and release of button 1 at the
  // widget's centre, through the display). FALSE when there is no such
  // widget or it is not on the screen within a few seconds.
  virtual bool ClickControl(HWND dialog, int id) = 0;
  virtual bool ClickQuestionButton(const std::string& label) = 0;
  virtual bool ClickCloseBox(HWND dialog) = 0;
  // Clicks pointer button `button` (1 left, 3 right) at `x`, `y` pixels in
  // control `id` of `dialog` (as ClickControl, which clicks its centre).
  virtual bool ClickControlAt(HWND dialog, int id, int x, int y, int button) = 0;
  // Presses and releases key `key` (an X key name: "Return", "Escape"; keys
  // held together joined with '+': "Control_L+n") on the window of `dialog`,
  // with the pointer over it.
  virtual bool PressKey(HWND dialog, const std::string& key) = 0;
  // Runs `script` in the page of web view control `id` of `dialog` and gives
  // its result as text; nothing when the control shows no page, the script
  // threw, or it did not end within a few seconds.
  virtual std::optional<std::string> RunPageScript(HWND dialog, int id, const std::string& script) = 0;
  // Popup menus of the program on the screen now (context menus, the
  // system menu).
  virtual int ShownMenus() = 0;
  // Opens the system menu and activates the item with command `id`.
  virtual bool ChooseSystemMenuItem(HWND dialog, UINT id) = 0;
  // Points the open folder chooser at `folder` (as a user who types it).
  virtual bool SetChooserFolder(const std::string& folder) = 0;
  // Takes every open question away unanswered (a test giving up).
  virtual void WithdrawQuestions() = 0;

  // Saves a PNG of the window of `dialog` as drawn now (title bar included),
  // or, for a null handle, of the whole screen. FALSE with `error` set when
  // it cannot.
  virtual bool SaveScreenshot(HWND dialog, const std::string& path, std::string* error) = 0;
  // Returns once everything reported so far is shown.
  virtual void Flush() = 0;
  // GTK, GDK and GLib warnings and criticals logged since the renderer
  // started (a layout that does not fit, a bad call).
  virtual int WarningCount() = 0;
};

// The module's entry point, looked up by this name: makes a renderer on the
// display of the environment ($DISPLAY or $WAYLAND_DISPLAY) into `renderer`;
// FALSE, with `error` set, when GTK cannot start there.
inline constexpr const char* kGtkRendererEntry = "QxCreateGtkRenderer";
using GtkRendererEntry_t = bool (*)(std::shared_ptr<CGtkRenderer>* renderer, std::string* error);

}  // namespace qx::ui
