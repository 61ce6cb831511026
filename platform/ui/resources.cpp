/*
 * Keeps the registered dialogs, strings and icon pictures in three maps keyed by id behind one
 * mutex. Registering an id again overwrites its entry, and lookups copy the value out while the
 * lock is held.
 */
#include "platform/ui/resources.h"

#include <map>
#include <mutex>

namespace qx::ui {

namespace {

struct Resources {
  std::mutex lock;
  std::map<UINT, DialogTemplate_t> dialogs;
  std::map<UINT, std::string> strings;
  std::map<UINT, std::string> icons;
};

Resources& TheResources() {
  // Never deleted, so the maps still exist for code that runs during static destruction.
  static Resources* resources = new Resources;
  return *resources;
}

}  // namespace

void RegisterDialogTemplate(DialogTemplate_t dialog) {
  Resources& r = TheResources();
  std::lock_guard lock(r.lock);
  const UINT id = dialog.id;
  r.dialogs[id] = std::move(dialog);
}

std::optional<DialogTemplate_t> FindDialogTemplate(UINT id) {
  Resources& r = TheResources();
  std::lock_guard lock(r.lock);
  const auto it = r.dialogs.find(id);
  if (it == r.dialogs.end()) return std::nullopt;
  return it->second;
}

void RegisterString(UINT id, std::string text) {
  Resources& r = TheResources();
  std::lock_guard lock(r.lock);
  r.strings[id] = std::move(text);
}

std::string LoadResourceString(UINT id) {
  Resources& r = TheResources();
  std::lock_guard lock(r.lock);
  const auto it = r.strings.find(id);
  // A missing id and an id registered with empty text both give an empty string.
  return it == r.strings.end() ? std::string() : it->second;
}

void RegisterIconImage(UINT id, std::string png) {
  Resources& r = TheResources();
  std::lock_guard lock(r.lock);
  r.icons[id] = std::move(png);
}

std::string FindIconImage(UINT id) {
  Resources& r = TheResources();
  std::lock_guard lock(r.lock);
  const auto it = r.icons.find(id);
  return it == r.icons.end() ? std::string() : it->second;
}

// Each value is scaled with truncating integer division, and right and bottom add the scaled size
// to the scaled origin. For x=10, y=8, cx=40, cy=14 this gives left 15, top 13, right 15+60=75 and
// bottom 13+22=35, since 14*13/8 is 22.75 cut to 22.
RECT DialogUnitsToPixels(int x, int y, int cx, int cy) {
  constexpr int kBaseX = 6, kBaseY = 13;
  const LONG left = x * kBaseX / 4, top = y * kBaseY / 8;
  return RECT{left, top, left + cx * kBaseX / 4, top + cy * kBaseY / 8};
}

}  // namespace qx::ui
