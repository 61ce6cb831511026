/*
 * Fills in the host settings of each web-view site the manager creates: no border, no context menu
 * or Ctrl shortcuts, plus the external object's properties.
 */
#include "patcher/news/browser_host.h"

std::vector<ExternalProperty_t> CImpIDispatch::Properties() const { return {{"xx", "Wibble"}}; }

void CCustomControlSite::GetHostInfo(WebViewHostInfo_t& a_rInfo) {
  a_rInfo.flags = DOCHOSTUIFLAG_NO3DBORDER;
  a_rInfo.contextMenu = false;
  a_rInfo.ctrlShortcuts = false;
  a_rInfo.external = m_rExternal.Properties();
}

std::unique_ptr<COleControlSite> CCustomOccManager::CreateSite() {
  return std::make_unique<CCustomControlSite>(m_rExternal);
}
