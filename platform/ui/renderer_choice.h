// Choosing a program's renderer: a real window on a desktop, the console
// elsewhere.
//
// InstallRenderer is what each program's main calls once, at start, before
// it makes any window:
//  - QX_RENDERER=console: the console renderer (console/console_renderer.h).
//  - QX_RENDERER=gtk: the GTK renderer (gtk/gtk_renderer.h). When it cannot
//    be had (no display, the module missing or not loadable, GTK not
//    starting), why goes to standard error as "<program>: QX_RENDERER=gtk:
//    <why>; using the console" and the console renderer is used.
//  - unset or empty: the GTK renderer when a display is present ($DISPLAY or
//    $WAYLAND_DISPLAY not empty) and the module loads and starts; otherwise
//    the console renderer, without a word, exactly as without the module.
//  - another value: "<program>: QX_RENDERER=<value> is neither console nor
//    gtk" on standard error, then the choice as if it were unset.
//
// The module is the file "qxgtk.so" in the program's own folder (an
// installation keeps it beside the programs); a program of a build tree
// that has none there uses the one its build made. Once loaded it stays
// loaded for the life of the process. It uses the window model of the
// program, so the program exports its symbols: CMake's qx_use_renderers
// (cmake/qx.cmake) links this choice and arranges that.
//
// Before main returns it calls SetRenderer(nullptr), so that a GTK renderer
// closes its windows and stops its thread while the program still stands.
//
// Main thread, once; LoadGtkRenderer may be called by tests at any time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/gtk/gtk_renderer.h"
#include "platform/ui/renderer.h"

namespace qx::ui {

enum class RendererKind { kConsole, kGtk };

// What the environment asks for.
struct RendererRequest_t {
  RendererKind kind = RendererKind::kConsole;
  bool forced = false;      // QX_RENDERER named it
  bool display = false;     // $DISPLAY or $WAYLAND_DISPLAY is set
  std::string complaint;    // about a QX_RENDERER value that names nothing
};
RendererRequest_t RequestedRenderer();

// Where the module is looked for, in order.
std::vector<std::string> GtkModuleCandidates();

// Loads the module (from `path`, or else from the first of the candidates
// that exists) and starts a GTK renderer on the environment's display;
// nothing, with `error` set, when that fails. Does not install it.
std::shared_ptr<CGtkRenderer> LoadGtkRenderer(const std::string& path, std::string* error);

// Chooses as described above, installs the renderer and returns it.
// `program` prefixes the messages.
std::shared_ptr<CRenderer> InstallRenderer(const std::string& program);

// The lines a program's --help gives QX_RENDERER, in the layout of
// AutomationHelp (answers.h).
const char* RendererHelp();

}  // namespace qx::ui
