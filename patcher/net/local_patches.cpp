// PatchServerAccess_c::SetLocalMode: patch sets from the local "Patches\" folder.
#include "patcher/net/local_patches.h"

#include "patcher/base/patcher_log.h"
#include "patcher/net/patch_server_access.h"
#include "patcher/net/patch_set_format.h"
#include "patcher/net/run_state.h"
#include "platform/format.h"
#include "platform/fs/file_find.h"
#include "platform/fs/file_ops.h"
#include "platform/text.h"
#include "platform/ui/message_box.h"

// Local mode rebuilds m_route from "Patches\V*.*". It then orders the route from GetRouteStart.
// When the chain is broken, the user is asked whether to apply the part that does link up, or the
// patcher quits when no part does.
void PatchServerAccess_c::SetLocalMode(bool a_bLocal) {
  m_bLocalMode = a_bLocal;
  if (!a_bLocal) return;

  m_route.clear();
  CFileFind finder;
  BOOL more = finder.FindFile("Patches\\V*.*");
  while (more) {
    // CFileFind needs FindNextFile before each entry is read. Its false return marks the last
    // entry, which is still handled in this pass.
    more = finder.FindNextFile();
    if (finder.IsDots() || finder.IsDirectory()) continue;
    const std::string name = finder.GetFileName();
    const std::string title = finder.GetFileTitle();
    // The extension is the last three characters, or the whole name when it is three characters or
    // shorter.
    const std::string extension = name.size() > 3 ? name.substr(name.size() - 3) : name;
    bool patchFile = false;
    for (const char* known : kPatchExtensions) patchFile = patchFile || qx::EqualNoCase(extension, known);
    if (!patchFile) {
      ::DeleteFileA(finder.GetFilePath().c_str());
      continue;
    }
    bool listed = false;
    // Titles are compared without regard to case, so one stem found with several patch extensions
    // is listed once.
    for (const std::string& entry : m_route) listed = listed || qx::EqualNoCase(entry, title);
    if (!listed) {
      WriteLog(FormatString("Local patch '%s' detected.", title.c_str()));
      m_route.push_back(title);
    }
  }

  if (OrderLocalPatches(m_route, GetRouteStart()) == LocalChain_t::kComplete) return;
  if (m_route.empty()) {
    AfxMessageBox("Couldn't find any valid patches to apply.", MB_OK);
    SetQuitRequested(true);
    return;
  }
  std::string text =
      "One or more patchfiles are missing from the \"\\Patches\" folder.\nThe following patch(es) will be applied:\n\n";
  for (const std::string& entry : m_route) text += "\t" + entry + "\n";
  text += "\nSince the remote version is '" + m_sTargetVersion +
          "', this means you'll have to patch\nmore files when done with this patch. Click OK to start patching,\nor "
          "click Cancel to quit the patcher.";
  if (AfxMessageBox(text, MB_OKCANCEL | MB_ICONWARNING) == IDCANCEL) SetQuitRequested(true);
}
