// Starting the game's launcher (and other programs) from the patcher.
//
// StartProgram runs a command line the Windows way (CreateProcessA: no
// inherited handles, this process's environment and working folder) without
// waiting and without keeping the process. When it cannot be started, the
// line "Could not start program: " + the command line goes to the log and
// nobody is told. Callers pass "Quorvex.exe", or "Quorvex.exe " followed by
// arguments.
//
// SpawnLauncher starts a_sProgram with the argument list "Quorvex.exe" alone
// (the way button 1 starts the launcher); false when it could not be started.
//
// Thread-safe.
#pragma once

#include <string>

void StartProgram(const std::string& a_sCommandLine);

namespace qx::patcher {

bool SpawnLauncher(const std::string& a_sProgram);

}  // namespace qx::patcher
