/*
 * Starts other programs without waiting for them and keeps no handle to them. StartProgram hands
 * CreateProcessA a writable copy of the command line, SpawnLauncher uses _spawnv, and each closes
 * what it gets back.
 */
#include "patcher/app/launcher_start.h"

#include <cstdint>
#include <vector>

#include "patcher/base/patcher_log.h"
#include "platform/fs/handle.h"
#include "platform/os/process.h"

void StartProgram(const std::string& a_sCommandLine) {
  // CreateProcessA may write into its command line buffer, so it gets a mutable, null-terminated
  // copy.
  std::vector<char> line(a_sCommandLine.begin(), a_sCommandLine.end());
  line.push_back('\0');
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    WriteLog("Could not start program: " + a_sCommandLine);
    return;
  }
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
}

namespace qx::patcher {

bool SpawnLauncher(const std::string& a_sProgram) {
  const char* const argv[] = {"Quorvex.exe", nullptr};
  const std::intptr_t process = _spawnv(P_NOWAIT, a_sProgram.c_str(), argv);
  if (process == -1) return false;
  CloseHandle(reinterpret_cast<HANDLE>(process));
  return true;
}

}  // namespace qx::patcher
