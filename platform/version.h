// The build's version: one number shared by every program of a build (the
// patcher, Shuttler and the tools), set in one place, the project's VERSION
// in the top-level CMakeLists.txt. Programs answer "--version" with
// VersionLine, so support staff can tell which build a player or a game team
// runs. The programs' own version resources (the About boxes) are separate
// and keep the numbers the game's installations know.
//
// Plain functions without state; thread-safe.
#pragma once

#include <string>

namespace qx {

// "0.1.0".
const char* BuildVersion();

// "<program> <version> (QuorvexPatcher for Linux)", without a line end.
std::string VersionLine(const std::string& a_sProgram);

}  // namespace qx
