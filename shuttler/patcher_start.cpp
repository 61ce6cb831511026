/*
 * Starts the patcher through ShellExecuteA; a returned value above 32 means success, and anything
 * at or below 32 is an error code.
 */
#include "shuttler/patcher_start.h"

#include "platform/os/process.h"

BOOL StartQuorvexPatcher(HWND owner, const std::string& program, const std::string& parameters,
                         const std::string& folder) {
  const HINSTANCE result =
      ::ShellExecuteA(owner, nullptr, program.c_str(), parameters.c_str(), folder.c_str(), SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}
