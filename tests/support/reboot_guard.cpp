// Compiled into every test program (qx_add_test in cmake/qx.cmake): before
// main runs, the variable that stands in for the machine's restart
// (platform/os/shutdown.h) is set, empty, so that every restart is refused
// without anything being run, unless the test's environment already names a
// stand-in. Every program a test starts inherits it (the test helpers that
// start programs with a clean environment pass it on), so no test can restart
// the machine it runs on, whether run by ctest, by hand or as root.
#include <cstdlib>

#include "platform/os/shutdown.h"

namespace {

[[maybe_unused]] const bool g_bRebootGuarded = ::setenv(qx::os::kRebootCommandVariable, "", 0) == 0;

}  // namespace
