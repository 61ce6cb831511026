// How the news page is hosted in the patcher's window: CCustomOccManager,
// CCustomControlSite and the external object CImpIDispatch.
//
// The news page must look like part of the window, not like a browser: no
// border, no context menu, no Ctrl shortcuts (the web view still opens no
// window of its own; the window hands such addresses to the user's default
// browser). Its scripts reach one external object.
//
//  - CImpIDispatch: the object a news page's script reaches as
//    window.external. It has one read-only property, the text "Wibble",
//    under every name that begins with "xx" (pages read "xxyyzz"); every
//    other name is unknown to the page (undefined).
//  - CCustomControlSite: the site of the window's web view; it asks for no
//    border, refuses the context menu, swallows every Ctrl combination and
//    offers the external object.
//  - CCustomOccManager: the control-container manager the start-up enables
//    when the news may be a web page (patcher_app.h); it makes a
//    CCustomControlSite for every web view.
//
// The application owns the one CImpIDispatch and the manager (which refers
// to it) for as long as its window may exist; sites are made and asked once
// as the window is made (platform/ui/web_hosting.h).
#pragma once

#include <memory>
#include <vector>

#include "platform/ui/web_hosting.h"

class CImpIDispatch {
 public:
  std::vector<ExternalProperty_t> Properties() const;
};

class CCustomControlSite : public COleControlSite {
 public:
  explicit CCustomControlSite(const CImpIDispatch& a_rExternal) : m_rExternal(a_rExternal) {}
  void GetHostInfo(WebViewHostInfo_t& a_rInfo) override;

 private:
  const CImpIDispatch& m_rExternal;
};

class CCustomOccManager : public COccManager {
 public:
  explicit CCustomOccManager(const CImpIDispatch& a_rExternal) : m_rExternal(a_rExternal) {}
  std::unique_ptr<COleControlSite> CreateSite() override;

 private:
  const CImpIDispatch& m_rExternal;
};
