/*
 * Converts program text into what GTK shows, reads back what widgets show, and synthesizes X
 * input, plus a bin widget type that sizes and clips its child. MakePlace builds widgets of a
 * GObject type that PlaceType registers once; that type's size hooks report nothing, and its
 * allocation gives the child at least its minimum size and clips it to the place. SynthesizeClick
 * and SynthesizeKey both go through ScreenPlace, which turns a widget point into screen
 * coordinates and returns the X connection the fake events go to. SetWidgetCss keeps one CSS
 * provider per widget as object data under kCssKey.
 */
#include "platform/ui/gtk/gtk_widgets.h"

#include <algorithm>
#include <vector>

#include "platform/ui/resources.h"

// After the others: Xlib defines macros such as None and Status.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace qx::ui::gtk {

namespace {

// Windows-1252 from 0x80 to 0x9F; 0 where the code page defines nothing.
constexpr gunichar kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Object-data key under which SetWidgetCss keeps a widget's own CSS provider; the data holds one
// reference and drops it when the widget is finalized.
constexpr const char* kCssKey = "qx-css-provider";

// The label a widget shows directly: the widget itself when it is a label, or a bin's child when
// that child is a label; null for anything else, such as a button whose child is an image or a
// box.
GtkWidget* LabelOf(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget)) return widget;
  if (GTK_IS_BIN(widget)) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    if (child && GTK_IS_LABEL(child)) return child;
  }
  return nullptr;
}

// Size hooks of the place type: reporting 0 for minimum and natural means the place never asks its
// parent for room, so its size comes only from what its parent allocates.
void NoPreferredSize(GtkWidget*, gint* minimum, gint* natural) {
  if (minimum) *minimum = 0;
  if (natural) *natural = 0;
}

void NoPreferredSizeFor(GtkWidget*, gint, gint* minimum, gint* natural) { NoPreferredSize(nullptr, minimum, natural); }

// The child gets the place's area widened to its minimum width, then made taller to its minimum
// height for that width; a 1 x 1 place around a child needing 80 x 24 allocates the child 80 x 24
// at the same origin. The clip is then set to the place's own area, so the part outside it is not
// drawn.
void AllocatePlace(GtkWidget* place, GtkAllocation* area) {
  gtk_widget_set_allocation(place, area);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(place));
  if (child && gtk_widget_get_visible(child)) {
    GtkAllocation inner = *area;
    int minimum = 0;
    gtk_widget_get_preferred_width(child, &minimum, nullptr);
    inner.width = std::max(area->width, minimum);
    gtk_widget_get_preferred_height_for_width(child, inner.width, &minimum, nullptr);
    inner.height = std::max(area->height, minimum);
    gtk_widget_size_allocate(child, &inner);
  }
  gtk_widget_set_clip(place, area);
}

void InitPlaceClass(gpointer type, gpointer) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(type);
  widget->get_preferred_width = &NoPreferredSize;
  widget->get_preferred_height = &NoPreferredSize;
  widget->get_preferred_width_for_height = &NoPreferredSizeFor;
  widget->get_preferred_height_for_width = &NoPreferredSizeFor;
  widget->size_allocate = &AllocatePlace;
}

// Without a GdkWindow of its own, the place draws into its parent's window at the position its
// allocation gives.
void InitPlace(GTypeInstance* place, gpointer) { gtk_widget_set_has_window(GTK_WIDGET(place), FALSE); }

// The function-local static registers the type on the first call only, and later calls return the
// same GType. The class and instance sizes equal GtkBin's because the type adds no fields.
GType PlaceType() {
  static const GType type = g_type_register_static_simple(
      GTK_TYPE_BIN, "QxControlPlace", sizeof(GtkBinClass), &InitPlaceClass, sizeof(GtkBin), &InitPlace, GTypeFlags(0));
  return type;
}

}  // namespace

// The new widget starts with a floating reference, like any GtkWidget, so the container it is
// added to takes ownership.
GtkWidget* MakePlace(GtkWidget* child) {
  GtkWidget* place = GTK_WIDGET(g_object_new(PlaceType(), nullptr));
  gtk_container_add(GTK_CONTAINER(place), child);
  return place;
}

std::string Utf8(const std::string& text) {
  // Validation covers the whole string: a single invalid byte makes every byte be read on its own.
  // Then 0x41 stays 'A', bytes from 0xA0 up keep their value as the code point, and bytes 0x80 to
  // 0x9F go through kCp1252High.
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  std::string out;
  for (unsigned char c : text) {
    gunichar u = c;
    // A table entry of 0 becomes U+FFFD, the replacement character.
    if (c >= 0x80 && c < 0xA0) u = kCp1252High[c - 0x80] ? kCp1252High[c - 0x80] : 0xFFFD;
    if (u == 0) u = 0xFFFD;  // a NUL cannot be shown either
    // Six bytes is the most g_unichar_to_utf8 writes, and its return value is the count appended.
    char buffer[6];
    out.append(buffer, static_cast<size_t>(g_unichar_to_utf8(u, buffer)));
  }
  return out;
}

// Trace: "&Start" gives "_Start", "R&&D" gives "R&D", "a_b" gives "a__b" (GTK's literal
// underscore) and "&_" gives "__". A lone '&' at the very end is copied unchanged.
std::string MnemonicLabel(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&' && i + 1 < text.size()) {
      ++i;
      out += text[i] == '&' ? "&" : std::string("_") + (text[i] == '_' ? "_" : std::string(1, text[i]));
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

// Each '_' that has a following character is dropped and that character kept, so "_Start" gives
// "Start" and "a__b" gives "a_b"; a '_' at the end stays.
std::string WithoutMnemonic(const std::string& label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] == '_' && i + 1 < label.size()) ++i;
    out += label[i];
  }
  return out;
}

GdkPixbuf* IconPixbuf(HICON icon, int size) {
  const std::string png = FindIconImage(IconResourceId(icon));
  // Returns null before any loader is made when no PNG is registered or `size` is not positive.
  if (png.empty() || size <= 0) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* scaled = nullptr;
  const bool read = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  // The loader is closed even when writing failed, so it is finished before its reference is
  // dropped. The picture is kept only when both steps succeeded.
  if (gdk_pixbuf_loader_close(loader, nullptr) && read) {
    if (GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // The loader owns its pixbuf, so an exact-size picture gets an extra reference and any other
      // size gets a new scaled copy. A 32 x 32 PNG asked for at 16 is scaled, while one asked for
      // at 32 is shared; either way the result outlives the loader.
      scaled = gdk_pixbuf_get_width(picture) == size && gdk_pixbuf_get_height(picture) == size
                   ? GDK_PIXBUF(g_object_ref(picture))
                   : gdk_pixbuf_scale_simple(picture, size, size, GDK_INTERP_HYPER);
    }
  }
  g_object_unref(loader);
  return scaled;
}

namespace {

// The X connection and the screen position of the point `at` of `widget`
// (its centre when none); null when the widget is not on an X server's screen.
Display* ScreenPlace(GtkWidget* widget, std::optional<std::pair<int, int>> at, int* x, int* y) {
  if (!gtk_widget_is_drawable(widget)) return nullptr;
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
  if (!window || !gdk_window_is_viewable(window)) return nullptr;
  GdkDisplay* display = gdk_window_get_display(window);
  if (!GDK_IS_X11_DISPLAY(display)) return nullptr;  // input is synthesized through the X server
  GtkAllocation area;
  gtk_widget_get_allocation(widget, &area);
  int inTop = 0, topY = 0, originX = 0, originY = 0;
  // Example: a 100 x 30 widget with no `at` uses (50, 15). If that point is (210, 95) in the
  // toplevel and the toplevel window's origin is (300, 200) on screen, the result is (510, 295).
  const auto [inX, inY] = at.value_or(std::pair<int, int>(area.width / 2, area.height / 2));
  // Fails when either widget is not realized or the two share no ancestor.
  if (!gtk_widget_translate_coordinates(widget, top, inX, inY, &inTop, &topY)) return nullptr;
  gdk_window_get_origin(window, &originX, &originY);
  *x = originX + inTop;
  *y = originY + topY;
  return gdk_x11_display_get_xdisplay(display);
}

}  // namespace

bool SynthesizeClick(GtkWidget* widget, std::optional<std::pair<int, int>> at, int button) {
  // An insensitive widget is clicked all the same: it does nothing, as for a user.
  int x = 0, y = 0;
  Display* server = ScreenPlace(widget, at, &x, &y);
  if (!server) return false;
  const auto number = static_cast<unsigned>(button);
  // Screen -1 makes XTest move the pointer on the screen it is on now. All three events are sent
  // even when one fails, and XFlush only pushes them to the server, so a true result does not mean
  // GTK has handled the click yet.
  const bool moved = XTestFakeMotionEvent(server, -1, x, y, CurrentTime);
  const bool pressed = XTestFakeButtonEvent(server, number, True, CurrentTime);
  const bool released = XTestFakeButtonEvent(server, number, False, CurrentTime);
  XFlush(server);
  return moved && pressed && released;
}

bool SynthesizeKey(GtkWidget* widget, const std::string& keys) {
  int x = 0, y = 0;
  Display* server = ScreenPlace(widget, std::nullopt, &x, &y);
  if (!server) return false;
  std::vector<KeyCode> codes;
  // Every name becomes a key code before any event is sent, so one unknown name sends nothing. The
  // search for '+' starts one past the segment start, so "Control_L++" yields the names
  // "Control_L" and "+". An empty string yields one empty name, which has no symbol.
  for (size_t start = 0; start <= keys.size();) {
    size_t end = keys.find('+', start + 1);  // a '+' key of its own stays one
    if (end == std::string::npos) end = keys.size();
    const KeySym symbol = XStringToKeysym(keys.substr(start, end - start).c_str());
    const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(server, symbol);
    if (code == 0) return false;
    codes.push_back(code);
    start = end + 1;
  }
  bool sent = XTestFakeMotionEvent(server, -1, x, y, CurrentTime);
  // The call comes before && so each press and release is sent even after one fails. Releases go
  // in reverse order: Control_L down, n down, n up, Control_L up.
  for (KeyCode code : codes) sent = XTestFakeKeyEvent(server, code, True, CurrentTime) && sent;
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) sent = XTestFakeKeyEvent(server, *it, False, CurrentTime) && sent;
  XFlush(server);
  return sent;
}

std::string ShownText(GtkWidget* widget) {
  if (GTK_IS_ENTRY(widget)) return gtk_entry_get_text(GTK_ENTRY(widget));
  if (GTK_IS_TEXT_VIEW(widget)) {
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    GtkTextIter begin, end;
    gtk_text_buffer_get_bounds(buffer, &begin, &end);
    // FALSE leaves out text hidden by tags; the copy is freed with g_free once converted.
    gchar* text = gtk_text_buffer_get_text(buffer, &begin, &end, FALSE);
    std::string out = text ? text : "";
    g_free(text);
    return out;
  }
  // Checked before LabelOf because a frame is a bin: a frame without a label child would otherwise
  // return nothing instead of the group box's title.
  if (GTK_IS_FRAME(widget)) {
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget)); child && GTK_IS_LABEL(child)) {
      return gtk_label_get_text(GTK_LABEL(child));  // a sunken static
    }
    const char* label = gtk_frame_get_label(GTK_FRAME(widget));
    return label ? label : "";  // a group box
  }
  // gtk_label_get_text returns the text without mnemonic underscores, so labels and buttons with a
  // label child need no stripping. The button case below is for buttons without such a child.
  if (GtkWidget* label = LabelOf(widget)) return gtk_label_get_text(GTK_LABEL(label));
  if (GTK_IS_BUTTON(widget)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(widget));
    return label ? WithoutMnemonic(label) : "";
  }
  return {};
}

char ShownMnemonic(GtkWidget* widget) {
  GtkWidget* label = LabelOf(widget);
  if (!label) return 0;
  // GTK gives GDK_KEY_VoidSymbol when the label has no mnemonic; the key is lowered before
  // conversion, and any character outside ASCII yields 0.
  const guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(label));
  if (key == GDK_KEY_VoidSymbol) return 0;
  const guint32 c = gdk_keyval_to_unicode(gdk_keyval_to_lower(key));
  return c > 0 && c < 0x80 ? static_cast<char>(c) : 0;
}

std::string ShownFont(GtkWidget* widget) {
  PangoFontDescription* font = nullptr;
  // The style property comes back as a copy, which is freed once turned into a string.
  gtk_style_context_get(gtk_widget_get_style_context(widget), gtk_widget_get_state_flags(widget), "font", &font,
                        nullptr);
  if (!font) return {};
  gchar* text = pango_font_description_to_string(font);
  std::string out = text ? text : "";
  g_free(text);
  pango_font_description_free(font);
  return out;
}

// The provider is made once per widget and stored under kCssKey, and later calls reload it,
// replacing its rules. Priority one above GTK_STYLE_PROVIDER_PRIORITY_APPLICATION puts it ahead of
// providers added at application priority. Parse errors are not reported back.
void SetWidgetCss(GtkWidget* widget, const std::string& css) {
  GtkStyleContext* context = gtk_widget_get_style_context(widget);
  auto* provider = static_cast<GtkCssProvider*>(g_object_get_data(G_OBJECT(widget), kCssKey));
  if (!provider) {
    provider = gtk_css_provider_new();
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    g_object_set_data_full(G_OBJECT(widget), kCssKey, provider, g_object_unref);
  }
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
}

}  // namespace qx::ui::gtk
