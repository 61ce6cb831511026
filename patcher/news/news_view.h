// The patch news in the patcher window: whether a web page can be shown at
// all, which address the news come from, and how the window shows them.
//
//  - NewsBrowserAvailable decides once, before the window exists, whether
//    the news may be shown as a web page. The local machine's registry value
//    "Version" of "Software\Microsoft\Internet Explorer\ActiveX Compatibility"
//    decides when it exists: a text with a '.' whose number before the first
//    '.' (atoi, compared as an unsigned number) is 4 or more says yes; any
//    other text, or a value that cannot be read as a string of at most 199
//    characters, says no. Without the value, the installed renderer decides
//    (qx::ui::RendererShowsWebPages): a web page is used when it can show one.
//  - ChooseNewsAddress reads the address from the first line of
//    "cd_image\data\patcher\Quorvexpatcher.url" below the working folder;
//    when that file cannot be opened, string 109 goes to the log and the
//    address is "about:blank". With complete local patch sets present, the
//    address becomes the working folder's "Patches\Changes.txt" and the news
//    are shown as text whatever the browser could do (a_rbUseBrowser is
//    cleared).
//  - ShowNewsPage (browser mode) shrinks the text view to one pixel and has
//    the web view load the address, leaving no history entry (browser_host.h
//    says how the view is hosted).
//  - ShowNewsText (text mode) shrinks the web view control to one pixel, gives
//    the text view a 10-point semi-bold Arial font (kept in a_rFont, which
//    must outlive the view), lets the connection load the patch notes for the
//    address (InetConnection_c::GetPatchNotes, which may fetch the page on the
//    download worker) and shows them.
//
// User-interface thread only.
#pragma once

#include <string>

#include "platform/ui/controls.h"
#include "platform/ui/web_view.h"

class InetConnection_c;

namespace qx::news {

// The news address file, relative to the working folder.
inline constexpr const char* kNewsAddressFile = "cd_image\\data\\patcher\\Quorvexpatcher.url";

bool NewsBrowserAvailable();

// `a_sWorkDir` ends in a backslash.
std::string ChooseNewsAddress(const std::string& a_sWorkDir, bool a_bPatchesPresent, bool& a_rbUseBrowser);

void ShowNewsPage(CWebBrowser2& a_rBrowser, CEdit& a_rTextView, const std::string& a_sAddress);
void ShowNewsText(CWnd& a_rBrowser, CEdit& a_rTextView, CFont& a_rFont, InetConnection_c& a_rConnection,
                  const std::string& a_sAddress);

}  // namespace qx::news
