// Running game clients at start-up: the patcher must not patch beside one.
//
// CloseRunningClients enumerates the desktop's top-level windows
// (EnumWindows, through the desktop the platform has: X11 where a display
// exists, a fake one in tests) with ClientWindowEnumProc, which looks at
// each title without regard to case:
//  - the launcher's windows (a title whose first 30 characters are "Quorvex
//    Online - Local version", or "End User License Agreement:") and a window
//    titled exactly "Quorvex" are asked to quit (WM_QUIT) in the first pass
//    and are never clients;
//  - the game client ("Quorvex Online", or a title beginning with "Quorvex
//    Online - ") is noted, and asked to close (WM_CLOSE) while closing is on.
// When a client runs, the user is told (string 105), every client window is
// asked to close, and the patcher checks again every a_nCheckPeriodMs
// (100 ms in the program) until none is left; every 320 checks without
// success it asks the user to close the client by hand (string 106). There
// is no way to give up.
//
// The three flags are the process-wide state the enumeration callback shares
// with the sequence. Start-up thread only.
#pragma once

#include "platform/ui/desktop.h"

extern bool g_bFirstEnumPass;
extern bool g_bCloseClientWindows;
extern bool g_bClientWindowFound;

// Checks before the user is asked again to close the client by hand.
inline constexpr int kClientChecksPerReminder = 320;

BOOL ClientWindowEnumProc(HWND a_hWnd, LPARAM a_lParam);
void CloseRunningClients(DWORD a_nCheckPeriodMs = 100);
