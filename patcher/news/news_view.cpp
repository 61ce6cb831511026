/*
 * Decides whether the news may be a web page, picks the address they come from, and shows them in
 * either the web view or the text view. NewsBrowserAvailable gives the first answer, and
 * ChooseNewsAddress can clear it through a_rbUseBrowser; that decides whether ShowNewsPage or
 * ShowNewsText fits. Each show function shrinks the other view to one pixel instead of hiding it.
 */
#include "patcher/news/news_view.h"

#include <cstdlib>
#include <cstring>

#include "patcher/base/patcher_log.h"
#include "patcher/update/inet_connection.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/fs/stdio_file.h"
#include "platform/os/registry.h"
#include "platform/ui/renderer.h"

namespace qx::news {

namespace {

constexpr const char* kCompatibilityKey = "Software\\Microsoft\\Internet Explorer\\ActiveX Compatibility";
constexpr DWORD kVersionBufferSize = 200;
// Longest address line read; the rest of a longer line is not part of it.
constexpr UINT kMaxAddressLength = 4096;

}  // namespace

bool NewsBrowserAvailable() {
  char version[kVersionBufferSize] = {};
  DWORD type = REG_NONE;
  DWORD size = sizeof version;
  const LSTATUS status = SHGetValueA(HKEY_LOCAL_MACHINE, kCompatibilityKey, "Version", &type, version, &size);
  if (status == ERROR_FILE_NOT_FOUND) return qx::ui::RendererShowsWebPages();
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  // The registry read may fill the whole buffer without a terminator, so forcing the last byte
  // keeps strchr and the string copy inside the buffer.
  version[sizeof version - 1] = '\0';
  const char* dot = std::strchr(version, '.');
  if (!dot) return false;
  const std::string major(version, static_cast<std::size_t>(dot - version));
  // atoi reads the text before the first '.', and the result is compared as unsigned: "11.0" gives
  // 11, "abc.5" gives 0, and "-1.0" wraps to a large value, so it counts as yes.
  return static_cast<unsigned>(std::atoi(major.c_str())) >= 4;
}

std::string ChooseNewsAddress(const std::string& a_sWorkDir, bool a_bPatchesPresent, bool& a_rbUseBrowser) {
  std::string address = "about:blank";
  CStdioFile file;
  if (file.Open((a_sWorkDir + kNewsAddressFile).c_str(), CFile::modeRead | CFile::shareDenyWrite | CFile::typeText)) {
    char line[kMaxAddressLength] = {};
    try {
      // A failed read and an exception both leave an empty address rather than about:blank; only a
      // file that cannot be opened keeps the default.
      if (!file.ReadString(line, sizeof line)) line[0] = '\0';
    } catch (const CFileException&) {
      line[0] = '\0';
    }
    file.Abort();
    address = line;
    // In text mode a CRLF ending arrives as a single LF, which is stripped here.
    if (!address.empty() && address.back() == '\n') address.pop_back();
  } else {
    WriteLog(qx::patcher::LoadPatcherString(IDS_NEWS_URL_MISSING));
  }
  // Local patch notes replace any address read above and force text mode.
  if (a_bPatchesPresent) {
    address = a_sWorkDir + "Patches\\Changes.txt";
    a_rbUseBrowser = false;
  }
  return address;
}

void ShowNewsPage(CWebBrowser2& a_rBrowser, CEdit& a_rTextView, const std::string& a_sAddress) {
  a_rTextView.MoveWindow(0, 0, 1, 1);
  a_rBrowser.Navigate2(a_sAddress, navNoHistory);
}

void ShowNewsText(CWnd& a_rBrowser, CEdit& a_rTextView, CFont& a_rFont, InetConnection_c& a_rConnection,
                  const std::string& a_sAddress) {
  a_rBrowser.MoveWindow(0, 0, 1, 1);
  LOGFONTA font;
  font.lfHeight = 100;  // tenths of a point
  font.lfWeight = FW_SEMIBOLD;
  font.lfCharSet = ANSI_CHARSET;
  font.lfOutPrecision = OUT_TT_PRECIS;
  font.lfClipPrecision = CLIP_CHARACTER_PRECIS;
  std::strncpy(font.lfFaceName, "Arial", sizeof font.lfFaceName - 1);
  a_rFont.CreatePointFontIndirect(&font);
  a_rTextView.SetFont(&a_rFont);
  a_rConnection.GetPatchNotes(a_sAddress);
  a_rTextView.SetWindowText(a_rConnection.GetNotesText());
}

}  // namespace qx::news
