// LoadGtkWebViews: the web view module, loaded beside the GTK module.
#include <dlfcn.h>

#include <filesystem>

#include "platform/ui/gtk/gtk_web_view.h"

namespace qx::ui::gtk {

namespace {

constexpr const char* kModuleName = "qxwebview.so";

// The folder of the module this code is in.
std::filesystem::path OwnFolder() {
  Dl_info info{};
  if (!::dladdr(reinterpret_cast<void*>(&LoadGtkWebViews), &info) || !info.dli_fname) return {};
  return std::filesystem::path(info.dli_fname).parent_path();
}

}  // namespace

// Loaded modules stay loaded (as GTK's own do); loading one again gives the
// same module, and dlopen is thread-safe.
GtkWebViewEntry_t LoadGtkWebViews(std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  const std::string path = (OwnFolder() / kModuleName).string();
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    *error = "cannot load " + path + ": " + (why ? why : "unknown error");
    return nullptr;
  }
  auto entry = reinterpret_cast<GtkWebViewEntry_t>(::dlsym(module, kGtkWebViewEntry));
  if (!entry) *error = path + " has no entry " + kGtkWebViewEntry;
  return entry;
}

}  // namespace qx::ui::gtk
