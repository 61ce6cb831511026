// Ending the session: ExitWindowsEx, of which only the restart of the machine
// (EWX_REBOOT, optionally with EWX_FORCE or EWX_FORCEIFHUNG) is offered.
//
// A restart is requested from the system's session manager (logind): the
// call runs "systemctl reboot" (found along PATH only, never in the working
// folder) and waits for it. TRUE means the request was accepted (exit status
// 0) and the machine is going down soon; FALSE means it was refused or could
// not be made (GetLastError: ERROR_ACCESS_DENIED for a refusal,
// ERROR_FILE_NOT_FOUND when the program is missing, ERROR_NOT_SUPPORTED for
// any other kind of request). The caller goes on either way.
//
// When the environment variable kRebootCommandVariable is set, its value is
// run instead of "systemctl reboot": a command line split the Windows way
// (platform/os/command_line.h), its program found like systemctl. An empty
// value refuses every restart without running anything. Every test program
// sets the variable before main runs (tests/support/reboot_guard.cpp) and the
// programs it starts inherit it, so no test can restart the machine it runs
// on, even as root; a test that wants to see the request points it at a
// stand-in that records it.
//
// Blocks the calling thread until the request has been handed over.
// Thread-safe.
#pragma once

#include "platform/win32.h"

inline constexpr UINT EWX_LOGOFF = 0x00000000;
inline constexpr UINT EWX_SHUTDOWN = 0x00000001;
inline constexpr UINT EWX_REBOOT = 0x00000002;
inline constexpr UINT EWX_FORCE = 0x00000004;
inline constexpr UINT EWX_POWEROFF = 0x00000008;
inline constexpr UINT EWX_FORCEIFHUNG = 0x00000010;

namespace qx::os {

inline constexpr const char* kRebootCommandVariable = "QX_REBOOT_COMMAND";

}  // namespace qx::os

// `reason` is accepted and ignored.
BOOL ExitWindowsEx(UINT flags, DWORD reason);
