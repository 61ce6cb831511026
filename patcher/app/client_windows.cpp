/*
 * Finds running game-client windows at start-up and waits until every one is gone.
 * CloseRunningClients steers ClientWindowEnumProc only through the three global flags: it sets
 * them before each Enumerate call and reads g_bClientWindowFound after it. A first pass asks
 * launcher windows to quit and notes clients, a single closing pass posts WM_CLOSE, and check
 * passes then repeat every a_nCheckPeriodMs. Every flag is false again on return.
 */
#include "patcher/app/client_windows.h"

#include <string>

#include "platform/text.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/os/clock.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/window.h"

bool g_bFirstEnumPass = false;
bool g_bCloseClientWindows = false;
bool g_bClientWindowFound = false;

namespace {

using qx::EqualNoCase;
using qx::StartsWithNoCase;

// Matched with StartsWithNoCase against the whole constant, so a title with a version after it is
// the launcher, but one cut a character short is not and falls through to the client prefix test.
constexpr const char* kLauncherTitle = "Quorvex Online - Local version";  // compared on its 30 characters
constexpr const char* kLicenceTitle = "End User License Agreement:";
constexpr const char* kShortTitle = "Quorvex";
constexpr const char* kClientTitle = "Quorvex Online";
constexpr const char* kClientTitlePrefix = "Quorvex Online - ";

void Enumerate() { EnumWindows(&ClientWindowEnumProc, 0); }

}  // namespace

BOOL ClientWindowEnumProc(HWND a_hWnd, LPARAM /*a_lParam*/) {
  const std::string title = qx::ui::WindowText(a_hWnd);
  // The launcher title also begins with the client prefix, so it has to be tested first, or the
  // launcher would count as a client and be sent WM_CLOSE.
  if (StartsWithNoCase(title, kLauncherTitle) || EqualNoCase(title, kLicenceTitle)) {
    if (g_bFirstEnumPass) PostMessage(a_hWnd, WM_QUIT, 0, 0);
  } else if (EqualNoCase(title, kShortTitle)) {
    if (g_bFirstEnumPass) PostMessage(a_hWnd, WM_QUIT, 0, 0);
  } else if (EqualNoCase(title, kClientTitle) || StartsWithNoCase(title, kClientTitlePrefix)) {
    g_bClientWindowFound = true;
    // Set in every pass, but WM_CLOSE is posted only in the closing pass.
    if (g_bCloseClientWindows) PostMessage(a_hWnd, WM_CLOSE, 0, 0);
  }
  return TRUE;
}

void CloseRunningClients(DWORD a_nCheckPeriodMs) {
  g_bFirstEnumPass = true;
  g_bCloseClientWindows = false;
  g_bClientWindowFound = false;
  Enumerate();
  g_bFirstEnumPass = false;
  // No client means no message box, and all three flags are already false here.
  if (!g_bClientWindowFound) return;

  AfxMessageBox(qx::patcher::LoadPatcherString(IDS_CLIENT_RUNNING), MB_OK);
  g_bCloseClientWindows = true;
  Enumerate();
  g_bCloseClientWindows = false;

  // The pause gives the clients time to react to WM_CLOSE before the first check.
  Sleep(a_nCheckPeriodMs);
  // The callback only ever sets the flag, so it is cleared before each check pass.
  g_bClientWindowFound = false;
  Enumerate();
  int checks = 0;
  while (g_bClientWindowFound) {
    if (++checks == kClientChecksPerReminder) {
      AfxMessageBox(qx::patcher::LoadPatcherString(IDS_CLIENT_NOT_CLOSED), MB_OK);
      checks = 0;
    }
    Sleep(a_nCheckPeriodMs);
    g_bClientWindowFound = false;
    Enumerate();
  }
}
