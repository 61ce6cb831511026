// Every program of the build, run as a user runs it: "--version" names the
// build's version from its one place, "--help" prints usage and does no work.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/version.h"

namespace {

struct Output_t {
  int status = -1;
  std::string text;
};

// Runs `command` with the standard input empty; its standard output.
Output_t RunProgram(const std::string& a_sCommand) {
  Output_t result;
  std::FILE* pipe = ::popen((a_sCommand + " < /dev/null").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.text.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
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
      {"Shuttler.exe", "Shuttler.exe", "QX_TRANSCRIPT"},
      {"QuorvexPatcher.exe", "QuorvexPatcher.exe", "MAINTENANCE:VERSION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string program = std::string(QX_BINARY_DIR "/bin/") + c.program;
    const Output_t version = RunProgram(program + " --version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.text.substr(0, version.text.find('\n')), qx::VersionLine(c.name));
    const Output_t help = RunProgram(program + " --help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.text.rfind("usage: ", 0), 0u) << help.text;
    EXPECT_NE(help.text.find(c.helpHas), std::string::npos) << help.text;
    EXPECT_EQ(help.text.find("=="), std::string::npos) << "no window was opened: " << help.text;
  }
}

}  // namespace
