/*
 * Returns the version that QX_BUILD_VERSION carries in from the build, and puts a program name in
 * front of it for one line.
 */
#include "platform/version.h"

#ifndef QX_BUILD_VERSION
#error "QX_BUILD_VERSION comes from the project's VERSION (platform/CMakeLists.txt)"
#endif

namespace qx {

const char* BuildVersion() { return QX_BUILD_VERSION; }

std::string VersionLine(const std::string& a_sProgram) {
  return a_sProgram + " " + BuildVersion() + " (QuorvexPatcher for Linux)";
}

}  // namespace qx
