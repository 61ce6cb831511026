// Small GTK helpers of the renderer: text conversion, mnemonics, icon
// pictures, synthesized clicks, what a widget shows. GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/ui/gdi.h"

namespace qx::ui::gtk {

// `text` as UTF-8: valid UTF-8 as it is, anything else read as Windows-1252
// (the system's ANSI code page), so every byte shows as some character.
std::string Utf8(const std::string& text);

// A button text with '&' marks ("&Start", "R&&D") as a GTK mnemonic label
// ("_Start", "R&D"); a '_' of the text stays a '_'.
std::string MnemonicLabel(const std::string& text);
// The reverse for reading back: the text a user reads, without the mark.
std::string WithoutMnemonic(const std::string& label);

// The picture of icon `icon` (its PNG registered by the program) at `size`
// pixels square; null when the program registered none or it is damaged.
// The caller owns the reference.
GdkPixbuf* IconPixbuf(HICON icon, int size);

// Clicks `widget` with pointer button `button` (1: left) at the point `at`
// of it (x, y pixels; its centre when none), as input the X server
// synthesizes (the pointer moves there). FALSE when the widget is not on the
// screen or the display is not an X server.
bool SynthesizeClick(GtkWidget* widget, std::optional<std::pair<int, int>> at = std::nullopt, int button = 1);

// Presses and releases the keys named in `keys` (X key names; keys held
// together joined with '+', pressed in order and released in reverse:
// "Control_L+n") with the pointer over the window of `widget`, as input the
// X server synthesizes. FALSE when the window is not on the screen or a key
// has no code.
bool SynthesizeKey(GtkWidget* widget, const std::string& keys);

// What a widget shows a user as text: a label's, a button's (without the
// mnemonic mark), an entry's or a text view's text.
std::string ShownText(GtkWidget* widget);
// The key of the mnemonic of a label or button, lower case; 0 for none.
char ShownMnemonic(GtkWidget* widget);
// The font a widget draws its text with (Pango description).
std::string ShownFont(GtkWidget* widget);

// A control's place in a dialog: exactly as large as its size request,
// whatever its child would like; the child gets at least its own minimum size
// and is drawn clipped to the place (a control shrunk to 1 x 1 pixel shows
// no more than that).
GtkWidget* MakePlace(GtkWidget* child);

// Applies `css` to `widget` alone (replacing what this function gave it before).
void SetWidgetCss(GtkWidget* widget, const std::string& css);

}  // namespace qx::ui::gtk
