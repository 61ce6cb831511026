#include "platform/ui/renderer_choice.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/ui/console/console_renderer.h"

namespace qx::ui {

namespace {

constexpr const char* kModuleName = "qxgtk.so";

bool Set(const char* variable) {
  const char* value = std::getenv(variable);
  return value && *value;
}

// Loaded modules are never unloaded (GTK cannot be), and loading the same
// file again gives the same handle; dlopen is thread-safe.
void* OpenModule(const std::string& path, std::string* error) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    *error = "cannot load " + path + ": " + (why ? why : "unknown error");
  }
  return handle;
}

}  // namespace

RendererRequest_t RequestedRenderer() {
  RendererRequest_t request;
  request.display = Set("DISPLAY") || Set("WAYLAND_DISPLAY");
  const char* forced = std::getenv("QX_RENDERER");
  const std::string value = forced ? forced : "";
  if (value == "console" || value == "gtk") {
    request.forced = true;
    request.kind = value == "gtk" ? RendererKind::kGtk : RendererKind::kConsole;
    return request;
  }
  if (!value.empty()) request.complaint = "QX_RENDERER=" + value + " is neither console nor gtk";
  request.kind = request.display ? RendererKind::kGtk : RendererKind::kConsole;
  return request;
}

std::vector<std::string> GtkModuleCandidates() {
  std::vector<std::string> out;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.push_back((self.parent_path() / kModuleName).string());
#ifdef QX_GTK_MODULE_BUILD_PATH
  out.push_back(QX_GTK_MODULE_BUILD_PATH);
#endif
  return out;
}

std::shared_ptr<CGtkRenderer> LoadGtkRenderer(const std::string& path, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  std::string file = path;
  if (file.empty()) {
    const std::vector<std::string> candidates = GtkModuleCandidates();
    for (const std::string& c : candidates) {
      if (::access(c.c_str(), R_OK) == 0) {
        file = c;
        break;
      }
    }
    if (file.empty()) {
      *error = std::string("the GTK module ") + kModuleName + " is not installed (looked in";
      for (const std::string& c : candidates) *error += " " + std::filesystem::path(c).parent_path().string();
      *error += ")";
      return nullptr;
    }
  }
  void* module = OpenModule(file, error);
  if (!module) return nullptr;
  auto entry = reinterpret_cast<GtkRendererEntry_t>(::dlsym(module, kGtkRendererEntry));
  if (!entry) {
    *error = file + " has no entry " + kGtkRendererEntry;
    return nullptr;
  }
  std::shared_ptr<CGtkRenderer> renderer;
  if (!entry(&renderer, error) || !renderer) {
    if (error->empty()) *error = "GTK did not start";
    return nullptr;
  }
  return renderer;
}

std::shared_ptr<CRenderer> InstallRenderer(const std::string& program) {
  const RendererRequest_t request = RequestedRenderer();
  if (!request.complaint.empty()) std::fprintf(stderr, "%s: %s\n", program.c_str(), request.complaint.c_str());
  if (request.kind == RendererKind::kGtk) {
    std::string error;
    std::shared_ptr<CGtkRenderer> gtk;
    if (!request.display) {
      error = "no display ($DISPLAY and $WAYLAND_DISPLAY are not set)";
    } else {
      gtk = LoadGtkRenderer("", &error);
    }
    if (gtk) {
      SetRenderer(gtk);
      return gtk;
    }
    if (request.forced) {
      std::fprintf(stderr, "%s: QX_RENDERER=gtk: %s; using the console\n", program.c_str(), error.c_str());
    }
  }
  return InstallConsoleRenderer();
}

const char* RendererHelp() {
  return "  QX_RENDERER       \"console\" or \"gtk\": where the window is shown (default: a GTK\n"
         "                    window when $DISPLAY or $WAYLAND_DISPLAY names a display, else\n"
         "                    the console)\n"
         "  QX_UNATTENDED     \"1\": nobody at the GTK window; questions get their safe answers\n"
         "  QX_SCREENSHOT     a PNG file the GTK window is drawn into as it closes\n";
}

}  // namespace qx::ui

#if defined(__SANITIZE_ADDRESS__)
// A program that has loaded GTK keeps what GTK and the libraries under it
// hold for the life of the process (type system, font caches, the display
// connection, the accessibility bus); the leak check at exit is not about
// them. Allocations of our own code are still checked.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libfontconfig.so\n"
         "leak:libfreetype.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libdbus-1.so\n"
         "leak:libatk\n"
         "leak:libX11.so\n"
         "leak:libepoxy.so\n"
         // The web view module's WebKit, and what the loader allocates for
         // it (reported where thread-local storage is not scanned, see
         // patcher/app/CMakeLists.txt).
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:_dl_resize_dtv\n"
         "leak:add_to_global_resize\n"
         "leak:ACE_Log_Msg\n";  // ACE's per-thread log object, kept in thread-local storage
}

// ... and says nothing about them at exit.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
