// Makes a file or folder immutable for one scope: not even root may delete,
// rename or change it, or (for a folder) add to it. Tests use it to make file
// operations fail where permissions do not stop the superuser. IsSet() is
// false where the file system cannot do it; such a test skips itself.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>

namespace qx::test {

class ImmutableFile {
 public:
  explicit ImmutableFile(const std::filesystem::path& a_path) : m_path(a_path) { m_bSet = SetFlag(true); }
  ~ImmutableFile() {
    if (m_bSet) SetFlag(false);
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

  bool IsSet() const { return m_bSet; }

 private:
  bool SetFlag(bool a_bOn) {
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = a_bOn ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }

  std::filesystem::path m_path;
  bool m_bSet = false;
};

}  // namespace qx::test
