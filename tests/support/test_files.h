// Whole-file reads and writes for tests: binary, no line-end translation.
// WriteFile creates the missing parent folders and replaces the file; ReadFile
// gives the empty text for a file that cannot be read. Header-only.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qx::test {

inline void WriteFile(const std::string& a_sPath, const std::string& a_sContent) {
  const std::filesystem::path parent = std::filesystem::path(a_sPath).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream(a_sPath, std::ios::binary | std::ios::trunc) << a_sContent;
}

inline std::string ReadFile(const std::string& a_sPath) {
  std::ifstream in(a_sPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace qx::test
