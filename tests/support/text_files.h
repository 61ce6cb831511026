// Whole files as text for tests: WriteText makes the folders on the way and
// replaces the file; ReadText gives "" for a file that cannot be read.
// Bytes pass unchanged (no line-end translation). Header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qx::test {

inline void WriteText(const std::filesystem::path& a_path, const std::string& a_sContent) {
  if (a_path.has_parent_path()) std::filesystem::create_directories(a_path.parent_path());
  std::ofstream(a_path, std::ios::binary | std::ios::trunc) << a_sContent;
}

inline std::string ReadText(const std::filesystem::path& a_path) {
  std::ifstream in(a_path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace qx::test
