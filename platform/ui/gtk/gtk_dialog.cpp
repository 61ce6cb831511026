/*
 * Builds a GTK toplevel window that mirrors one dialog of the window model, keeps it in step with
 * the model, and passes the user's clicks, keys, system menu choices and close requests back to
 * the model. Construction reads the dialog's description, measures the window font's cell, then
 * makes a widget for each control, wraps it in a place widget and puts that place in a GtkFixed
 * area. Refresh then takes fresh state for the dialog or for one control and changes only what
 * differs from what is shown, using the image handle, CSS and navigation count kept per control. A
 * control sits at its template's dialog-unit rectangle while the program has not moved it, and
 * otherwise at its model pixels scaled by the cell. Signal handlers receive the view as user data,
 * and a clicked widget finds its Control_t through an index stored on the widget.
 */
#include "platform/ui/gtk/gtk_dialog.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/gtk/gtk_widgets.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/resources.h"
#include "platform/ui/transcript.h"
#include "platform/ui/web_view.h"

namespace qx::ui::gtk {

namespace {

// The control's index in m_controls, stored on its widget for OnClickedSignal; this holds because
// m_controls is sized once in Build and never resized here.
constexpr const char* kIndexKey = "qx-control-index";
// The system menu command id stored on each menu item; separators carry 0.
constexpr const char* kCommandKey = "qx-command";
// ScaleX and ScaleY multiply by the measured cell and divide by these, so a 6x13 cell leaves model
// pixels unchanged and a 7-wide cell turns 60 model pixels into 70.
constexpr int kModelCellX = 6, kModelCellY = 13;  // the cell the model lays dialogs out for

// Works in double and rounds to nearest, halves away from zero: MulDiv(3, 7, 2) gives 10.5, which
// becomes 11.
int MulDiv(long value, int numerator, int denominator) {
  return static_cast<int>(std::lround(static_cast<double>(value) * numerator / denominator));
}

// Exact equality of all four edges; callers use it to tell a rectangle still equal to its
// template's conversion from one the program changed.
bool SameRect(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// The size an icon is drawn at in a control of `width` x `height` pixels.
int IconSizeFor(ControlKind kind, int width, int height) {
  // Smaller side minus 10, kept within 8..24: 30x23 gives 13, 50x40 gives 30 and becomes 24, 15x12
  // gives 2 and becomes 8.
  if (kind == ControlKind::kIconButton) return std::clamp(std::min(width, height) - 10, 8, 24);
  return 32;  // an icon static shows the icon at its standard size
}

GtkWidget* MakeLabel(const WindowInfo_t& info) {
  GtkWidget* label = gtk_label_new("");
  // The static's type is the low five bits of the style, compared as one value rather than as
  // flags; only SS_CENTER centres the text, and every other type aligns it left.
  const DWORD type = info.style & 0x1F;
  gtk_label_set_xalign(GTK_LABEL(label), type == SS_CENTER ? 0.5f : 0.0f);
  // SS_CENTERIMAGE is a separate flag and centres the text vertically.
  gtk_label_set_yalign(GTK_LABEL(label), (info.style & SS_CENTERIMAGE) ? 0.5f : 0.0f);
  // The no-wrap type stays on one line and ends in an ellipsis when cut, instead of wrapping.
  if (type == SS_LEFTNOWORDWRAP) {
    gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  } else {
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    // A wrapping label asks for little width; the place decides.
    gtk_label_set_width_chars(GTK_LABEL(label), 1);
  }
  return label;
}

// The place of a web view control that shows no page (not hosted, or this
// renderer cannot show pages): empty.
GtkWidget* MakeBrowserPlaceHolder() { return gtk_box_new(GTK_ORIENTATION_VERTICAL, 0); }

}  // namespace

// If the dialog cannot be described or is not a dialog, Build never runs and m_pWindow stays null,
// so Valid() is false and Refresh does nothing.
CGtkDialogView::CGtkDialogView(HWND dialog, CGtkDialogHost& host) : m_host(host), m_hWnd(dialog) {
  const auto info = DescribeWindow(dialog);
  if (!info || !info->isDialog) return;
  Build(*info);
}

CGtkDialogView::~CGtkDialogView() {
  // Pages first: they report nothing more while their window goes.
  for (Control_t& c : m_controls) c.webView.reset();
  // Null when Build never ran; destroying the toplevel also destroys the header, area and every
  // control widget inside it.
  if (m_pWindow) gtk_widget_destroy(m_pWindow);
}

// The order matters: MeasureCell needs the window's style and Pango contexts, and RefreshControl
// needs the measured cell before it places any control. RefreshDialog comes last and may show the
// window.
void CGtkDialogView::Build(const WindowInfo_t& dialog) {
  m_nTemplate = static_cast<UINT>(dialog.id);
  m_pWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_style_context_add_class(gtk_widget_get_style_context(m_pWindow), "qx-dialog");
  // The window keeps the size the model gives it; the user cannot resize it.
  gtk_window_set_resizable(GTK_WINDOW(m_pWindow), FALSE);
  // OnDeleteSignal returns TRUE, so the close box never destroys the window directly.
  g_signal_connect(m_pWindow, "delete-event", G_CALLBACK(&CGtkDialogView::OnDeleteSignal), this);
  g_signal_connect(m_pWindow, "key-press-event", G_CALLBACK(&CGtkDialogView::OnKeySignal), this);

  // The title bar: the icon opens the system menu; caption; the boxes.
  m_pHeader = gtk_header_bar_new();
  m_pMenuButton = gtk_menu_button_new();
  gtk_button_set_relief(GTK_BUTTON(m_pMenuButton), GTK_RELIEF_NONE);
  // The icon button never takes keyboard focus away from the dialog's controls.
  gtk_widget_set_can_focus(m_pMenuButton, FALSE);
  gtk_widget_set_name(m_pMenuButton, "system-menu");
  m_pMenuImage = gtk_image_new();
  gtk_button_set_image(GTK_BUTTON(m_pMenuButton), m_pMenuImage);
  m_pMenu = gtk_menu_new();
  gtk_menu_button_set_popup(GTK_MENU_BUTTON(m_pMenuButton), m_pMenu);
  gtk_header_bar_pack_start(GTK_HEADER_BAR(m_pHeader), m_pMenuButton);
  gtk_window_set_titlebar(GTK_WINDOW(m_pWindow), m_pHeader);

  m_pArea = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(m_pWindow), m_pArea);
  MeasureCell();

  // May be null; every templateIndex then stays -1 and every control is placed from scaled model
  // pixels.
  const auto tmpl = FindDialogTemplate(m_nTemplate);
  const std::vector<WindowInfo_t> controls = DescribeControls(m_hWnd);
  // Sized once; indexes stored on widgets and the check in OnClickedSignal rely on the size never
  // changing.
  m_controls.resize(controls.size());
  for (size_t i = 0; i < controls.size(); ++i) {
    Control_t& c = m_controls[i];
    c.hwnd = controls[i].hwnd;
    c.id = controls[i].id;
    c.kind = controls[i].kind;
    c.style = controls[i].style;
    // The model makes the controls in template order.
    if (tmpl && i < tmpl->controls.size() && tmpl->controls[i].id == c.id) c.templateIndex = static_cast<int>(i);
    MakeControl(c, controls[i]);
    // Stored on c.widget, the widget the clicked signal is connected to.
    g_object_set_data(G_OBJECT(c.widget), kIndexKey, GINT_TO_POINTER(static_cast<int>(i)));
    // The place, not c.outer, is what RefreshControl moves, sizes, shows and hides.
    c.place = MakePlace(c.outer);
    gtk_fixed_put(GTK_FIXED(m_pArea), c.place, 0, 0);
    // Shown before the refresh, so RefreshControl's set_visible on the place has the final say
    // over visibility.
    gtk_widget_show_all(c.place);
    RefreshControl(c, controls[i]);
  }
  // The window itself is not shown here; RefreshDialog shows it through Show when the model says
  // it is visible.
  gtk_widget_show_all(m_pHeader);
  gtk_widget_show(m_pArea);
  RefreshDialog(dialog);
}

// The cell of the window's font, as the platform measures its dialog base
// units: the average width of the 52 letters (rounded) and the font's height.
void CGtkDialogView::MeasureCell() {
  // With no font or context the cell keeps its defaults of 6x13, the model's own cell, so scaling
  // leaves model pixels unchanged.
  PangoFontDescription* font = nullptr;
  gtk_style_context_get(gtk_widget_get_style_context(m_pWindow), GTK_STATE_FLAG_NORMAL, "font", &font, nullptr);
  PangoContext* context = gtk_widget_get_pango_context(m_pWindow);
  if (!font || !context) return;
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", -1);
  int width = 0, height = 0;
  pango_layout_get_pixel_size(layout, &width, &height);
  PangoFontMetrics* metrics = pango_context_get_metrics(context, font, nullptr);
  const int fontHeight =
      PANGO_PIXELS(pango_font_metrics_get_ascent(metrics)) + PANGO_PIXELS(pango_font_metrics_get_descent(metrics));
  pango_font_metrics_unref(metrics);
  g_object_unref(layout);
  pango_font_description_free(font);
  // Half the width per 26 letters, plus one, halved again is the average width over 52 letters,
  // rounded: 364 pixels gives (14+1)/2 = 7, and 338 (6.5 per letter) also gives 7.
  if (width > 0) m_nCellX = (width / 26 + 1) / 2;
  // Ascent and descent are each rounded to whole pixels before they are added.
  if (fontHeight > 0) m_nCellY = fontHeight;
}

// Model pixels times measured cell over model cell: with a 7-pixel cell, 120 becomes 140.
int CGtkDialogView::ScaleX(long v) const { return MulDiv(v, m_nCellX, kModelCellX); }
int CGtkDialogView::ScaleY(long v) const { return MulDiv(v, m_nCellY, kModelCellY); }

// A control still where its template put it is placed from its dialog units
// exactly; one the program moved is scaled from the model's pixels.
RECT CGtkDialogView::DisplayRect(const Control_t& c, const RECT& model) const {
  if (c.templateIndex >= 0) {
    if (const auto tmpl = FindDialogTemplate(m_nTemplate);
        tmpl && static_cast<size_t>(c.templateIndex) < tmpl->controls.size()) {
      const DialogControl_t& t = tmpl->controls[static_cast<size_t>(c.templateIndex)];
      // Equality with the template's own conversion means the program has not moved or resized
      // this control.
      if (SameRect(model, DialogUnitsToPixels(t.x, t.y, t.cx, t.cy))) {
        // Dialog units are quarters of the cell's width and eighths of its height: t.x 10 with a
        // 7-pixel cell gives 17.5, which becomes 18.
        const int left = MulDiv(t.x, m_nCellX, 4), top = MulDiv(t.y, m_nCellY, 8);
        // The size is rounded by itself and added to the rounded edge, so a control's width
        // doesn't drift with its position.
        return RECT{left, top, left + MulDiv(t.cx, m_nCellX, 4), top + MulDiv(t.cy, m_nCellY, 8)};
      }
    }
  }
  const int left = ScaleX(model.left), top = ScaleY(model.top);
  return RECT{left, top, left + ScaleX(model.right - model.left), top + ScaleY(model.bottom - model.top)};
}

// Sets c.widget, which shows the state, and c.outer, which goes into the place. They are the same
// widget unless a frame or scrolled window wraps the control. Only buttons and check boxes connect
// a clicked handler.
void CGtkDialogView::MakeControl(Control_t& c, const WindowInfo_t& info) {
  switch (c.kind) {
    case ControlKind::kStatic:
      // An icon static becomes an image pinned to its place's top-left corner; any other static
      // becomes a label.
      if ((info.style & 0x1F) == SS_ICON) {
        c.widget = gtk_image_new();
        gtk_widget_set_halign(c.widget, GTK_ALIGN_START);
        gtk_widget_set_valign(c.widget, GTK_ALIGN_START);
      } else {
        c.widget = MakeLabel(info);
      }
      c.outer = c.widget;
      // A sunken static is wrapped in an inset frame, with 3 pixels of margin on each side of the
      // content.
      if (info.style & SS_SUNKEN) {
        c.outer = gtk_frame_new(nullptr);
        gtk_frame_set_shadow_type(GTK_FRAME(c.outer), GTK_SHADOW_IN);
        gtk_widget_set_margin_start(c.widget, 3);
        gtk_widget_set_margin_end(c.widget, 3);
        gtk_container_add(GTK_CONTAINER(c.outer), c.widget);
      }
      break;
    case ControlKind::kGroupBox:
      c.widget = gtk_frame_new("");
      gtk_frame_set_shadow_type(GTK_FRAME(c.widget), GTK_SHADOW_ETCHED_IN);
      c.outer = c.widget;
      break;
    case ControlKind::kEdit:
      // A multi-line edit becomes a wrapping text view inside a scrolled window. It never scrolls
      // sideways, scrolls down only with WS_VSCROLL, and has a border only with WS_BORDER.
      if (info.style & ES_MULTILINE) {
        c.widget = gtk_text_view_new();
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(c.widget), GTK_WRAP_WORD_CHAR);
        gtk_text_view_set_left_margin(GTK_TEXT_VIEW(c.widget), 3);
        gtk_text_view_set_right_margin(GTK_TEXT_VIEW(c.widget), 3);
        c.outer = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(c.outer), GTK_POLICY_NEVER,
                                       (info.style & WS_VSCROLL) ? GTK_POLICY_AUTOMATIC : GTK_POLICY_NEVER);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(c.outer),
                                            (info.style & WS_BORDER) ? GTK_SHADOW_IN : GTK_SHADOW_NONE);
        gtk_container_add(GTK_CONTAINER(c.outer), c.widget);
      } else {
        c.widget = gtk_entry_new();
        // One character of natural width lets the place, not the entry's text, decide its width.
        gtk_entry_set_width_chars(GTK_ENTRY(c.widget), 1);
        c.outer = c.widget;
      }
      break;
    case ControlKind::kButton:
    case ControlKind::kDefaultButton:
    case ControlKind::kIconButton:
      c.widget = gtk_button_new();
      gtk_button_set_use_underline(GTK_BUTTON(c.widget), TRUE);
      if (c.kind == ControlKind::kIconButton) {
        gtk_button_set_image(GTK_BUTTON(c.widget), gtk_image_new());
        gtk_button_set_always_show_image(GTK_BUTTON(c.widget), TRUE);
      }
      if (c.kind == ControlKind::kDefaultButton) {
        // Each default button made becomes the window's default, so with more than one the last
        // one made wins.
        gtk_widget_set_can_default(c.widget, TRUE);
        gtk_window_set_default(GTK_WINDOW(m_pWindow), c.widget);
      }
      c.outer = c.widget;
      // The handler id is kept so RefreshControl can block it while it sets a check box from the
      // model.
      c.clicked = g_signal_connect(c.widget, "clicked", G_CALLBACK(&CGtkDialogView::OnClickedSignal), this);
      break;
    case ControlKind::kCheckBox:
      c.widget = gtk_check_button_new_with_mnemonic("");
      c.outer = c.widget;
      c.clicked = g_signal_connect(c.widget, "clicked", G_CALLBACK(&CGtkDialogView::OnClickedSignal), this);
      break;
    case ControlKind::kProgressBar:
      c.widget = gtk_progress_bar_new();
      c.outer = c.widget;
      break;
    case ControlKind::kBrowser:
      // Without a page (null from MakeWebView) the control is an empty box, and only a real page
      // gets the inset frame unless its host sets DOCHOSTUIFLAG_NO3DBORDER.
      c.webView = MakeWebView(c, info);
      c.widget = c.webView ? c.webView->Widget() : MakeBrowserPlaceHolder();
      c.outer = c.widget;
      if (c.webView && !(info.webHost->flags & DOCHOSTUIFLAG_NO3DBORDER)) {
        c.outer = gtk_frame_new(nullptr);
        gtk_frame_set_shadow_type(GTK_FRAME(c.outer), GTK_SHADOW_IN);
        gtk_container_add(GTK_CONTAINER(c.outer), c.widget);
      }
      break;
  }
  // For id 1001 the widget is named "control-1001".
  gtk_widget_set_name(c.widget, ("control-" + std::to_string(c.id)).c_str());
}

// Returns null when the control has no web host or the renderer has no factory. The host info is
// copied so its external property strings can be converted to UTF-8 without touching the model's
// copy.
std::unique_ptr<CGtkWebView> CGtkDialogView::MakeWebView(const Control_t& c, const WindowInfo_t& info) {
  if (!info.webHost) return nullptr;
  CGtkWebViewFactory* factory = m_host.WebViews();
  if (!factory) return nullptr;
  WebViewHostInfo_t host = *info.webHost;
  for (ExternalProperty_t& p : host.external) {
    p.namePrefix = Utf8(p.namePrefix);
    p.value = Utf8(p.value);
  }
  // The callbacks capture the control's handle, not the view, and report each event to the model
  // for that control.
  const HWND control = c.hwnd;
  CGtkWebView::Events_t events;
  events.onNavigateComplete = [control](const std::string& address) {
    ReportWebViewEvent(control, DISPID_NAVIGATECOMPLETE2, address);
  };
  events.onNewWindow = [control](const std::string& address) {
    ReportWebViewEvent(control, DISPID_NEWWINDOW3, address);
  };
  return factory->MakeView(host, std::move(events));
}

// True when the focused widget is a page's widget or lies inside it; OnKey then leaves the key to
// the page.
bool CGtkDialogView::FocusInWebView() const {
  GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(m_pWindow));
  if (!focus) return false;
  for (const Control_t& c : m_controls) {
    if (c.webView && (focus == c.widget || gtk_widget_is_ancestor(focus, c.widget))) return true;
  }
  return false;
}

// The first control with this id; null when none has it or that control shows no page.
CGtkWebView* CGtkDialogView::WebView(int id) const {
  for (const Control_t& c : m_controls) {
    if (c.id == id) return c.webView.get();
  }
  return nullptr;
}

// Linear search by handle; null for a window that is not one of this dialog's controls.
CGtkDialogView::Control_t* CGtkDialogView::FindControl(HWND hwnd) {
  for (Control_t& c : m_controls) {
    if (c.hwnd == hwnd) return &c;
  }
  return nullptr;
}

bool CGtkDialogView::OnScreen() const {
  // The GdkWindow exists only once the widget is realized, so before that the dialog is not on
  // screen.
  GdkWindow* window = m_pWindow ? gtk_widget_get_window(m_pWindow) : nullptr;
  return window && gdk_window_is_viewable(window);
}

void CGtkDialogView::Refresh(const WindowInfo_t& info) {
  // A view whose Build never ran ignores every refresh.
  if (!m_pWindow) return;
  if (info.hwnd == m_hWnd) {
    RefreshDialog(info);
  } else if (Control_t* c = FindControl(info.hwnd)) {
    RefreshControl(*c, info);
  }
}

// Each branch compares the model's value with what the widget shows before setting it, so a
// refresh with unchanged state leaves widgets untouched. Placement, image, CSS, sensitivity and
// visibility follow for every kind.
void CGtkDialogView::RefreshControl(Control_t& c, const WindowInfo_t& info) {
  const std::string text = Utf8(info.text);
  GtkWidget* w = c.widget;
  switch (c.kind) {
    case ControlKind::kStatic:
      // Icon statics are images and ignore the text.
      if (GTK_IS_LABEL(w)) {
        if (text != gtk_label_get_text(GTK_LABEL(w))) gtk_label_set_text(GTK_LABEL(w), text.c_str());
      }
      break;
    case ControlKind::kGroupBox:
      if (text != ShownText(w)) gtk_frame_set_label(GTK_FRAME(w), text.c_str());
      break;
    case ControlKind::kEdit:
      if (GTK_IS_TEXT_VIEW(w)) {
        if (text != ShownText(w)) gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w)), text.c_str(), -1);
        // A read-only multi-line edit also hides its cursor.
        const bool editable = (info.style & ES_READONLY) == 0;
        gtk_text_view_set_editable(GTK_TEXT_VIEW(w), editable);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(w), editable);
      } else {
        if (text != ShownText(w)) gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
        gtk_editable_set_editable(GTK_EDITABLE(w), (info.style & ES_READONLY) == 0);
      }
      break;
    case ControlKind::kButton:
    case ControlKind::kDefaultButton:
    case ControlKind::kIconButton:
    case ControlKind::kCheckBox: {
      const std::string label = MnemonicLabel(text);
      const char* shown = gtk_button_get_label(GTK_BUTTON(w));
      // An icon button given an empty label keeps whatever label it shows, so an image-only button
      // stays image-only.
      if (!(c.kind == ControlKind::kIconButton && label.empty()) && label != (shown ? shown : "")) {
        gtk_button_set_label(GTK_BUTTON(w), label.c_str());
        gtk_button_set_use_underline(GTK_BUTTON(w), TRUE);
      }
      if (c.kind == ControlKind::kCheckBox) {
        // Blocking the handler keeps a check state set from the model from being reported back as
        // a user click.
        g_signal_handler_block(w, c.clicked);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), info.check == BST_CHECKED);
        g_signal_handler_unblock(w, c.clicked);
      }
      break;
    }
    case ControlKind::kProgressBar: {
      double fraction = 0;
      // Position within the range: lower 0, upper 200 and pos 50 give 0.25. An empty or inverted
      // range gives 0, and the clamp shows a position outside the range as empty or full.
      if (info.upper > info.lower) {
        fraction = (static_cast<double>(info.pos) - info.lower) / (static_cast<double>(info.upper) - info.lower);
      }
      fraction = std::clamp(fraction, 0.0, 1.0);
      if (std::fabs(fraction - gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(w))) > 1e-9) {
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w), fraction);
      }
      break;
    }
    case ControlKind::kBrowser:
      // A changed request count marks the request as handled even when the address is empty, and
      // nothing is loaded then.
      if (c.webView && info.navigations != c.navigated) {
        c.navigated = info.navigations;
        if (!info.navigateAddress.empty()) c.webView->Navigate(Utf8(info.navigateAddress), info.navigateFlags);
      }
      break;
  }

  // Place and size.
  const RECT r = DisplayRect(c, info.rect);
  // Width and height are at least 1 pixel, even when the model rectangle is empty or inverted.
  const int width = std::max<int>(r.right - r.left, 1), height = std::max<int>(r.bottom - r.top, 1);
  int x = 0, y = 0, requestedWidth = 0, requestedHeight = 0;
  // The current position and size request are read so that an unchanged place is not moved or
  // resized again.
  gtk_container_child_get(GTK_CONTAINER(m_pArea), c.place, "x", &x, "y", &y, nullptr);
  gtk_widget_get_size_request(c.place, &requestedWidth, &requestedHeight);
  if (x != r.left || y != r.top) gtk_fixed_move(GTK_FIXED(m_pArea), c.place, r.left, r.top);
  if (requestedWidth != width || requestedHeight != height) gtk_widget_set_size_request(c.place, width, height);

  // Images.
  const HICON image = info.image;
  // Compared by handle; only icon buttons and image statics show images.
  if (image != c.shownImage && (c.kind == ControlKind::kIconButton || GTK_IS_IMAGE(w))) {
    GtkWidget* target = GTK_IS_IMAGE(w) ? w : gtk_button_get_image(GTK_BUTTON(w));
    if (target) {
      // A null handle clears the image; otherwise the picture is drawn at IconSizeFor's size for
      // the place.
      GdkPixbuf* picture = image ? IconPixbuf(image, IconSizeFor(c.kind, width, height)) : nullptr;
      gtk_image_set_from_pixbuf(GTK_IMAGE(target), picture);
      // gtk_image_set_from_pixbuf takes its own reference, so this one is released.
      if (picture) g_object_unref(picture);
    }
    c.shownImage = image;
  }

  // The font given to the control, and a progress bar's trough filling its place.
  std::string css;
  if (!info.fontFace.empty()) {
    // Face "Tahoma" at 8 points with weight 0 gives font-family "Tahoma", font-size 8pt and
    // font-weight FW_NORMAL.
    css = "* { font-family: \"" + Utf8(info.fontFace) + "\"; font-size: " + std::to_string(info.fontPoints) +
          "pt; font-weight: " + std::to_string(info.fontWeight > 0 ? info.fontWeight : FW_NORMAL) + "; }";
  }
  if (c.kind == ControlKind::kProgressBar) {
    // The trough fills the place less 2 pixels, at least 1: a 15-pixel place gives 13.
    const int bar = std::max(height - 2, 1);
    css += "progressbar trough, progressbar progress { min-height: " + std::to_string(bar) + "px; }";
  }
  if (css != c.shownCss) {
    SetWidgetCss(w, css);
    c.shownCss = css;
  }

  // Set on the place, so a wrapping frame or scrolled window follows the control.
  gtk_widget_set_sensitive(c.place, info.enabled);
  gtk_widget_set_visible(c.place, info.visible);
}

// Updates title, decorations, icons, system menu and area size, then shows or hides the window to
// match the model.
void CGtkDialogView::RefreshDialog(const WindowInfo_t& info) {
  const std::string title = Utf8(info.text);
  const char* shown = gtk_window_get_title(GTK_WINDOW(m_pWindow));
  if (title != (shown ? shown : "")) {
    gtk_window_set_title(GTK_WINDOW(m_pWindow), title.c_str());
    gtk_header_bar_set_title(GTK_HEADER_BAR(m_pHeader), title.c_str());
  }
  const bool systemMenu = (info.style & WS_SYSMENU) != 0;
  // No system menu gives no buttons, with a minimise box ":minimize,close", otherwise ":close";
  // the leading colon puts the buttons on the right.
  const char* layout = !systemMenu ? "" : (info.style & WS_MINIMIZEBOX) ? ":minimize,close" : ":close";
  const char* shownLayout = gtk_header_bar_get_decoration_layout(GTK_HEADER_BAR(m_pHeader));
  if (!shownLayout || std::string(shownLayout) != layout) {
    gtk_header_bar_set_decoration_layout(GTK_HEADER_BAR(m_pHeader), layout);
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(m_pHeader), systemMenu);
    gtk_window_set_deletable(GTK_WINDOW(m_pWindow), systemMenu);
  }
  // The system menu opens from the window's icon; a window without one (a
  // modal frame) shows none.
  gtk_widget_set_visible(m_pMenuButton, systemMenu && (info.bigIcon || info.smallIcon));
  RefreshIcons(info);
  RefreshSystemMenu(info);

  // The model's dialog rectangle, scaled by the cell, for when the template cannot give the size.
  const int width = ScaleX(info.rect.right - info.rect.left), height = ScaleY(info.rect.bottom - info.rect.top);
  if (const auto tmpl = FindDialogTemplate(m_nTemplate)) {
    // The client area of the template, exactly, unless the program resized the dialog.
    if (SameRect(info.rect, DialogUnitsToPixels(tmpl->x, tmpl->y, tmpl->cx, tmpl->cy))) {
      // The template's width and height in dialog units, converted with the measured cell as in
      // DisplayRect.
      gtk_widget_set_size_request(m_pArea, MulDiv(tmpl->cx, m_nCellX, 4), MulDiv(tmpl->cy, m_nCellY, 8));
    } else {
      gtk_widget_set_size_request(m_pArea, width, height);
    }
  } else {
    gtk_widget_set_size_request(m_pArea, width, height);
  }
  gtk_widget_set_sensitive(m_pArea, info.enabled);

  // Visibility follows the model. Before hiding, the host is told while the window still shows its
  // last state.
  if (info.visible && !gtk_widget_get_visible(m_pWindow)) {
    Show();
  } else if (!info.visible && gtk_widget_get_visible(m_pWindow)) {
    m_host.WindowClosing(*this);
    gtk_widget_hide(m_pWindow);
  }
}

// Every show sets the owner and makes the window modal exactly when there is an owner. Position
// and first focus are chosen only the first time it is shown.
void CGtkDialogView::Show() {
  GtkWindow* owner = m_host.CurrentOwner(m_hWnd);
  gtk_window_set_transient_for(GTK_WINDOW(m_pWindow), owner);
  gtk_window_set_modal(GTK_WINDOW(m_pWindow), owner != nullptr);
  if (!m_bShownOnce) {
    gtk_window_set_position(GTK_WINDOW(m_pWindow), owner ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    // Focus starts on the first control a user tabs to, as in a dialog.
    for (const Control_t& c : m_controls) {
      // Uses the style captured in Build; a control that cannot take focus is passed over.
      if ((c.style & WS_TABSTOP) && gtk_widget_get_can_focus(c.widget)) {
        gtk_window_set_focus(GTK_WINDOW(m_pWindow), c.widget);
        break;
      }
    }
    m_bShownOnce = true;
  }
  gtk_widget_show(m_pWindow);
  // Presenting brings an already shown window to the front as well.
  gtk_window_present(GTK_WINDOW(m_pWindow));
}

void CGtkDialogView::RefreshIcons(const WindowInfo_t& info) {
  // Nothing is redrawn while both handles are unchanged.
  if (info.bigIcon == m_hShownBig && info.smallIcon == m_hShownSmall) return;
  m_hShownBig = info.bigIcon;
  m_hShownSmall = info.smallIcon;
  GList* icons = nullptr;
  if (GdkPixbuf* big = info.bigIcon ? IconPixbuf(info.bigIcon, 48) : nullptr) icons = g_list_append(icons, big);
  // With no small icon, the big one is also drawn at 16 pixels.
  HICON small = info.smallIcon ? info.smallIcon : info.bigIcon;
  GdkPixbuf* smallPicture = small ? IconPixbuf(small, 16) : nullptr;
  // An extra reference, because g_list_free_full drops the list's references while the menu image
  // still needs this picture.
  if (smallPicture) icons = g_list_append(icons, g_object_ref(smallPicture));
  gtk_window_set_icon_list(GTK_WINDOW(m_pWindow), icons);
  // gtk_window_set_icon_list holds its own references, so the list and its references are released
  // here.
  g_list_free_full(icons, g_object_unref);
  if (smallPicture) {
    gtk_image_set_from_pixbuf(GTK_IMAGE(m_pMenuImage), smallPicture);
    g_object_unref(smallPicture);
  } else {
    // An icon without a picture: the menu stays reachable.
    gtk_image_set_from_icon_name(GTK_IMAGE(m_pMenuImage), "open-menu-symbolic", GTK_ICON_SIZE_MENU);
  }
}

void CGtkDialogView::RefreshSystemMenu(const WindowInfo_t& info) {
  // A dialog without WS_SYSMENU keeps its old items; RefreshDialog has already hidden the button
  // that opens them.
  if (!(info.style & WS_SYSMENU)) return;
  CMenu menu(m_hWnd);
  struct Item_t {
    UINT id;
    std::string label;
  };
  std::vector<Item_t> items;
  const int count = menu.GetMenuItemCount();
  for (int i = 0; i < count; ++i) {
    const UINT id = menu.GetMenuItemID(i);
    // An item with id 0 is a separator and gets an empty label; the other labels are converted to
    // mnemonic form, the form gtk_menu_item_get_label returns.
    items.push_back({id, id == 0 ? std::string() : MnemonicLabel(Utf8(menu.GetMenuString(static_cast<UINT>(i), MF_BYPOSITION)))});
  }
  // Rebuilt only when the items differ from those shown.
  GList* shown = gtk_container_get_children(GTK_CONTAINER(m_pMenu));
  // Any difference in count, id or label, in order, makes `same` false.
  bool same = g_list_length(shown) == items.size();
  size_t i = 0;
  for (GList* l = shown; same && l; l = l->next, ++i) {
    GtkWidget* item = GTK_WIDGET(l->data);
    const UINT id = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), kCommandKey));
    const char* label = GTK_IS_SEPARATOR_MENU_ITEM(item) ? "" : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    same = id == items[i].id && items[i].label == (label ? label : "");
  }
  if (!same) {
    // The whole menu is destroyed and rebuilt rather than patched.
    for (GList* l = shown; l; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
    for (const Item_t& item : items) {
      GtkWidget* entry = item.id == 0 ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_mnemonic(item.label.c_str());
      g_object_set_data(G_OBJECT(entry), kCommandKey, GUINT_TO_POINTER(item.id));
      // Separators get no handler and carry id 0.
      if (item.id != 0) g_signal_connect(entry, "activate", G_CALLBACK(&CGtkDialogView::OnMenuItemSignal), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(m_pMenu), entry);
      gtk_widget_show(entry);
    }
  }
  g_list_free(shown);
}

GtkWidget* CGtkDialogView::ControlWidget(int id) const {
  for (const Control_t& c : m_controls) {
    if (c.id == id) return c.widget;
  }
  return nullptr;
}

// Depth-first search with an explicit stack; it stops at the first button with the "close" style
// class and returns null if none is found.
GtkWidget* CGtkDialogView::CloseBox() const {
  // The header bar's close button: the title button with the style class "close".
  GtkWidget* found = nullptr;
  std::vector<GtkWidget*> pending{m_pHeader};
  while (!pending.empty() && !found) {
    GtkWidget* w = pending.back();
    pending.pop_back();
    if (GTK_IS_BUTTON(w) && gtk_style_context_has_class(gtk_widget_get_style_context(w), "close")) {
      found = w;
    } else if (GTK_IS_CONTAINER(w)) {
      // Title buttons are internal children of the header bar.
      gtk_container_forall(
          GTK_CONTAINER(w), [](GtkWidget* child, gpointer data) { static_cast<std::vector<GtkWidget*>*>(data)->push_back(child); },
          &pending);
    }
  }
  return found;
}

GtkWidget* CGtkDialogView::MenuItem(UINT id) const {
  GtkWidget* found = nullptr;
  GList* items = gtk_container_get_children(GTK_CONTAINER(m_pMenu));
  // Finds the first item whose stored command id equals `id`.
  for (GList* l = items; l && !found; l = l->next) {
    if (GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(l->data), kCommandKey)) == id) found = GTK_WIDGET(l->data);
  }
  g_list_free(items);
  return found;
}

// ---------------------------------------------------------------------------
// The user's acts

void CGtkDialogView::OnClickedSignal(GtkButton* button, gpointer data) {
  // The index stored on the button selects its control; an index outside m_controls is ignored.
  auto* self = static_cast<CGtkDialogView*>(data);
  const int index = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), kIndexKey));
  if (index >= 0 && static_cast<size_t>(index) < self->m_controls.size()) self->OnClicked(self->m_controls[static_cast<size_t>(index)]);
}

void CGtkDialogView::OnClicked(Control_t& c) {
  // The model decides what the click does; the control is then re-read and redrawn from the model.
  ClickButton(m_hWnd, c.id, AnswerSource::kTerminal);
  // A check box shows the model's check again (a refused click undoes GTK's toggle).
  if (const auto info = DescribeWindow(c.hwnd)) RefreshControl(c, *info);
}

void CGtkDialogView::OnMenuItemSignal(GtkMenuItem* item, gpointer data) {
  static_cast<CGtkDialogView*>(data)->OnSystemMenuItem(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), kCommandKey)));
}

void CGtkDialogView::OnSystemMenuItem(UINT id) {
  // Moving and minimising are the window manager's; everything else is the
  // program's, as WM_SYSCOMMAND.
  switch (id & 0xFFF0) {
    case SC_MINIMIZE:
      gtk_window_iconify(GTK_WINDOW(m_pWindow));
      return;
    case SC_MOVE:
      gtk_window_begin_move_drag(GTK_WINDOW(m_pWindow), 0, 0, 0, GDK_CURRENT_TIME);
      return;
    default:
      PostMessageA(m_hWnd, WM_SYSCOMMAND, id, 0);
  }
}

gboolean CGtkDialogView::OnDeleteSignal(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<CGtkDialogView*>(data)->OnCloseBox();
  return TRUE;  // the program decides whether the window goes
}

void CGtkDialogView::OnCloseBox() {
  // The close is recorded, then SC_CLOSE is posted; the window goes only when the model hides it
  // and RefreshDialog follows.
  CTranscript::Instance().Record(
      {TranscriptKind::kClose, WindowText(m_hWnd), "", "", "", AnswerSource::kTerminal, "the close box"});
  PostMessageA(m_hWnd, WM_SYSCOMMAND, SC_CLOSE, 0);
}

gboolean CGtkDialogView::OnKeySignal(GtkWidget*, GdkEventKey* event, gpointer data) {
  return static_cast<CGtkDialogView*>(data)->OnKey(event) ? TRUE : FALSE;
}

bool CGtkDialogView::OnKey(GdkEventKey* event) {
  // Combinations with Ctrl or Alt pass on to GTK.
  if (event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK)) return false;
  if (FocusInWebView()) return false;  // the page's keys, Enter and Escape too
  if (event->keyval == GDK_KEY_Escape) {
    // A dialog's Escape is its Cancel command, whether or not it has the button.
    PostMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(m_hWnd, IDCANCEL)));
    return true;
  }
  if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
    // Enter presses the focused push button, else the default button.
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(m_pWindow));
    // A focused push button is left to GTK, which activates it; a focused check box does not
    // count, so Enter then clicks the default button.
    if (focus && GTK_IS_BUTTON(focus) && !GTK_IS_TOGGLE_BUTTON(focus)) return false;
    // An editable multi-line edit takes Enter as a new line; a read-only one lets Enter reach the
    // default button.
    if (focus && GTK_IS_TEXT_VIEW(focus) && gtk_text_view_get_editable(GTK_TEXT_VIEW(focus))) return false;
    // The first default button in control order is clicked; with none, the key goes on to GTK.
    for (Control_t& c : m_controls) {
      if (c.kind == ControlKind::kDefaultButton) {
        ClickButton(m_hWnd, c.id, AnswerSource::kTerminal);
        return true;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Reading back

GtkDialogView_t CGtkDialogView::Inspect() const {
  // Describes what the widgets show now, not the model; a view without a window gives an empty
  // description.
  GtkDialogView_t view;
  if (!m_pWindow) return view;
  const char* title = gtk_window_get_title(GTK_WINDOW(m_pWindow));
  view.title = title ? title : "";
  view.visible = gtk_widget_get_visible(m_pWindow);
  view.sensitive = gtk_widget_is_sensitive(m_pArea);
  view.modal = gtk_window_get_modal(GTK_WINDOW(m_pWindow));
  view.hasIcon = gtk_window_get_icon(GTK_WINDOW(m_pWindow)) != nullptr;
  const char* layout = gtk_header_bar_get_decoration_layout(GTK_HEADER_BAR(m_pHeader));
  // Reads the minimise box from the header bar's layout string.
  view.minimizeBox = layout && std::string(layout).find("minimize") != std::string::npos;
  view.baseX = m_nCellX;
  view.baseY = m_nCellY;
  view.width = gtk_widget_get_allocated_width(m_pArea);
  view.height = gtk_widget_get_allocated_height(m_pArea);
  GList* items = gtk_container_get_children(GTK_CONTAINER(m_pMenu));
  for (GList* l = items; l; l = l->next) {
    GtkWidget* item = GTK_WIDGET(l->data);
    const char* label = GTK_IS_SEPARATOR_MENU_ITEM(item) ? nullptr : gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    // Separators appear as "-", and other labels without their mnemonic marks.
    view.systemMenu.push_back(label ? WithoutMnemonic(label) : "-");
  }
  g_list_free(items);
  for (const Control_t& c : m_controls) {
    GtkControlView_t v;
    v.id = c.id;
    v.kind = c.kind;
    v.widget = G_OBJECT_TYPE_NAME(c.widget);
    // A sunken static or framed page is read from its frame; a scrolled multi-line edit is read
    // from its text view.
    v.text = ShownText(c.outer == c.widget ? c.widget : (GTK_IS_FRAME(c.outer) ? c.outer : c.widget));
    v.mnemonic = ShownMnemonic(c.widget);
    v.sensitive = gtk_widget_is_sensitive(c.widget);
    v.visible = gtk_widget_is_visible(c.place);
    if (GTK_IS_TOGGLE_BUTTON(c.widget)) v.active = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(c.widget));
    v.isDefault = gtk_widget_has_default(c.widget);
    GtkWidget* image = GTK_IS_IMAGE(c.widget) ? c.widget
                       : GTK_IS_BUTTON(c.widget) ? gtk_button_get_image(GTK_BUTTON(c.widget))
                                                 : nullptr;
    v.hasImage = image && gtk_image_get_storage_type(GTK_IMAGE(image)) == GTK_IMAGE_PIXBUF;
    if (GTK_IS_PROGRESS_BAR(c.widget)) v.fraction = gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(c.widget));
    if (c.webView) {
      // For a page, the text is the page's address rather than a widget's text.
      v.text = c.webView->Address();
      v.canGoBack = c.webView->CanGoBack();
    }
    v.framed = c.kind == ControlKind::kBrowser && c.outer != c.widget;
    v.font = ShownFont(c.widget);
    int x = 0, y = 0;
    // The position is the place's origin translated into the fixed area's coordinates; the size is
    // its allocation from the last layout.
    gtk_widget_translate_coordinates(c.place, m_pArea, 0, 0, &x, &y);
    GtkAllocation area;
    gtk_widget_get_allocation(c.place, &area);
    v.x = x;
    v.y = y;
    v.width = area.width;
    v.height = area.height;
    view.controls.push_back(std::move(v));
  }
  return view;
}

}  // namespace qx::ui::gtk
