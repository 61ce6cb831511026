// Starting the copied patcher: ShellExecuteA with no verb, the given
// parameters, the installation folder as working folder and SW_SHOWNORMAL,
// without waiting for it. The dialog shows nothing about the result; it
// only tells the program's exit status whether the patcher was started.
//
// In a file of its own because the process interface and the window-message
// interface of the platform both declare the ShowWindow commands and cannot
// be included together.
#pragma once

#include <string>

#include "platform/win32.h"

// TRUE when the patcher was started.
BOOL StartQuorvexPatcher(HWND owner, const std::string& program, const std::string& parameters,
                         const std::string& folder);
