// Every program of the build, run as a user runs it: "--version" names the
// build's version from its one place, "--help" prints usage and does no work.
#include <string>

#include <gtest/gtest.h>

#include "platform/version.h"
#include "tests/support/shell_command.h"

namespace {

// Runs `command` with the standard input empty; its standard output.
qx::test::ShellResult_t RunProgram(const std::string& a_sCommand) {
  return qx::test::RunShell(a_sCommand + " < /dev/null");
}

TEST(Programs, AnswerVersionAndHelpWithoutWork) {
  const struct {
    const char* program;  // in the build's bin folder
    const char* name;     // as the version line names it
    const char* helpHas;  // a piece of its help
  } cases[] = {
      {"qxauthor", "qxauthor", "patchset"},
      {"rdbtool", "rdbtool", "rebuild DATABASE"},
      {"qxhttpd", "qxhttpd", "--root DIR"},
      {"qxdemo", "qxdemo", "generate [--small]"},
      {"Shuttler.exe", "Shuttler.exe", "QX_TRANSCRIPT"},
      {"QuorvexPatcher.exe", "QuorvexPatcher.exe", "MAINTENANCE:VERSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string program = std::string(QX_BINARY_DIR "/bin/") + c.program;
    const auto version = RunProgram(program + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.substr(0, version.out.find('\n')), qx::VersionLine(c.name));
    const auto help = RunProgram(program + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: ", 0), 0u) << help.out;
    EXPECT_NE(help.out.find(c.helpHas), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("=="), std::string::npos) << "no window was opened: " << help.out;
  }
}

}  // namespace
