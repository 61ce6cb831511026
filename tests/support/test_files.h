// Whole-file reads and writes for tests: binary, no line-end translation.
// WriteFile creates the missing parent folders and replaces the file; ReadFile
// gives the empty text for a file that cannot be read. StateOf takes a file's
// bytes and times, to tell that nothing touched it. Header-only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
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

// A file's bytes and times (nanoseconds), or that it does not exist.
struct FileState {
  bool exists = false;
  std::string bytes;
  std::int64_t modified = 0, changed = 0, accessed = 0;
  bool operator==(const FileState&) const = default;
  friend std::ostream& operator<<(std::ostream& a_out, const FileState& a_state) {
    return a_out << (a_state.exists ? "" : "missing, ") << a_state.bytes.size() << " bytes, modified "
                 << a_state.modified << ", changed " << a_state.changed << ", accessed " << a_state.accessed;
  }
};

// Reads the bytes without moving the access time itself (the test owns the file).
inline FileState StateOf(const std::filesystem::path& a_path) {
  FileState state;
  struct stat st;
  if (::stat(a_path.c_str(), &st) != 0) return state;
  auto ns = [](const timespec& a_time) { return std::int64_t{a_time.tv_sec} * 1000000000 + a_time.tv_nsec; };
  state = {true, "", ns(st.st_mtim), ns(st.st_ctim), ns(st.st_atim)};
  const int fd = ::open(a_path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
  char buffer[65536];
  for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    state.bytes.append(buffer, static_cast<std::size_t>(n));
  if (fd >= 0) ::close(fd);
  return state;
}

}  // namespace qx::test
