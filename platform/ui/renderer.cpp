/*
 * Keeps the one installed renderer behind a mutex and gives the base CRenderer its do-nothing
 * bodies: notifications are ignored, IsInteractive and CanShowWebPages return false, and the Ask
 * calls return no answer.
 */
#include "platform/ui/renderer.h"

#include <mutex>

namespace qx::ui {

namespace {

struct Installed {
  std::mutex lock;
  std::shared_ptr<CRenderer> renderer;
};

Installed& TheInstalled() {
  // Allocated once and never deleted, so the holder still exists for code that runs during static
  // destruction.
  static Installed* installed = new Installed;
  return *installed;
}

}  // namespace

CRenderer::~CRenderer() = default;
void CRenderer::OnDialogCreated(HWND) {}
void CRenderer::OnDialogDestroyed(HWND) {}
void CRenderer::OnTextChanged(HWND, const std::string&) {}
void CRenderer::OnStateChanged(HWND) {}
void CRenderer::OnProgressChanged(HWND, int, int, int) {}
void CRenderer::OnRedraw(HWND) {}
void CRenderer::OnBeep(UINT) {}
bool CRenderer::IsInteractive() const { return false; }
bool CRenderer::CanShowWebPages() const { return false; }
std::optional<int> CRenderer::AskMessageBox(const MessageBoxRequest_t&) { return std::nullopt; }
std::optional<FolderAnswer_t> CRenderer::AskFolder(const FolderRequest_t&) { return std::nullopt; }
void CRenderer::OnMessageBoxAnswered(const MessageBoxRequest_t&, int, AnswerSource, const std::string&) {}
void CRenderer::OnFolderAnswered(const FolderRequest_t&, const FolderAnswer_t&, AnswerSource, const std::string&) {}
void CRenderer::OnDialogWaiting(HWND) {}

void SetRenderer(std::shared_ptr<CRenderer> renderer) {
  Installed& i = TheInstalled();
  std::lock_guard lock(i.lock);
  i.renderer = std::move(renderer);
}

std::shared_ptr<CRenderer> GetRenderer() {
  Installed& i = TheInstalled();
  std::lock_guard lock(i.lock);
  // An empty slot, from nothing installed or SetRenderer(nullptr), is filled with a base renderer
  // on first use. Each caller's returned pointer keeps its renderer alive even if another one is
  // installed later.
  if (!i.renderer) i.renderer = std::make_shared<CRenderer>();
  return i.renderer;
}

bool RendererShowsWebPages() { return GetRenderer()->CanShowWebPages(); }

}  // namespace qx::ui
