#include "platform/ui/web_hosting.h"

#include <mutex>

namespace {

// The enabled manager, as the framework keeps it; the lock is held while the
// manager is asked for a site, so that it cannot go meanwhile.
struct Enabled_t {
  std::mutex lock;
  COccManager* manager = nullptr;
};

Enabled_t& TheEnabled() {
  static Enabled_t* enabled = new Enabled_t;
  return *enabled;
}

}  // namespace

COleControlSite::~COleControlSite() = default;

void COleControlSite::GetHostInfo(WebViewHostInfo_t&) {}

COccManager::~COccManager() {
  Enabled_t& enabled = TheEnabled();
  std::lock_guard lock(enabled.lock);
  if (enabled.manager == this) enabled.manager = nullptr;
}

std::unique_ptr<COleControlSite> COccManager::CreateSite() { return std::make_unique<COleControlSite>(); }

void AfxEnableControlContainer(COccManager* manager) {
  Enabled_t& enabled = TheEnabled();
  std::lock_guard lock(enabled.lock);
  enabled.manager = manager;
}

namespace qx::ui {

std::optional<WebViewHostInfo_t> HostInfoForNewWebView() {
  Enabled_t& enabled = TheEnabled();
  std::lock_guard lock(enabled.lock);
  if (!enabled.manager) return std::nullopt;
  WebViewHostInfo_t info;
  if (std::unique_ptr<COleControlSite> site = enabled.manager->CreateSite()) site->GetHostInfo(info);
  return info;
}

}  // namespace qx::ui
