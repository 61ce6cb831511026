// The test launcher (tools/launcher, built as "Quorvex.exe") for tests of the
// patcher: installed in an installation, it records each start (its command
// line) in a file outside the installation. A test passes RecordVariable()
// in the environment of the process that starts it. Needs QX_TEST_LAUNCHER,
// the built launcher's path. Header-only; one object per test.
#pragma once

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qx::test {

// Each start is one "<working folder>\t<command line>" line of Record().
class TestLauncher_c {
 public:
  // Copied beside and renamed into place: a launcher started from the folder
  // before may still be running, and a running program cannot be rewritten.
  void InstallIn(const std::filesystem::path& a_folder) const {
    const std::filesystem::path target = a_folder / "Quorvex.exe", copy = a_folder / "Quorvex.exe.new";
    std::filesystem::copy_file(QX_TEST_LAUNCHER, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(copy, target);
  }
  // The variable that makes it record its starts (add others as needed).
  std::string RecordVariable() const { return "QX_LAUNCHER_RECORD=" + Record().string(); }
  std::filesystem::path Record() const { return m_dir.path() / "launcher.record"; }
  // The command lines it was started with, waiting up to `a_timeout` for
  // `a_nCount` of them (it is started without waiting).
  std::vector<std::string> CommandLines(std::size_t a_nCount = 1,
                                        std::chrono::milliseconds a_timeout = std::chrono::seconds(10)) const {
    const auto end = std::chrono::steady_clock::now() + a_timeout;
    for (;;) {
      // Whole lines only: a start may be writing its line just now.
      std::string text = ReadFile(Record());
      text.erase(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
      std::vector<std::string> lines;
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find('\t') + 1));
      if (lines.size() >= a_nCount || std::chrono::steady_clock::now() > end) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  TempDir m_dir;
};

}  // namespace qx::test
