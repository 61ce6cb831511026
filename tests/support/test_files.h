// Whole-file reads and writes for tests: binary, no line-end translation.
// WriteFile creates the missing parent folders and replaces the file; ReadFile
// gives the empty text for a file that cannot be read. Header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qx::test {

inline void WriteFile(const std::filesystem::path& a_path, const std::string& a_sContent) {
  const std::filesystem::path parent = a_path.parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(a_path, std::ios::binary | std::ios::trunc) << a_sContent;
}

inline std::string ReadFile(const std::filesystem::path& a_path) {
  std::ifstream in(a_path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace qx::test
