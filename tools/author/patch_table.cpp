/*
 * Reads the entry table of a binary patch file and digests whole files, each through a raw
 * descriptor held by Fd_c so that every return closes it. ReadPatchTable checks the header's magic
 * and version, then bounds the table by the file size, the entry count and a fixed cap before
 * allocating it. It parses entries from that one in-memory copy, and any inconsistency leaves
 * `entries` empty.
 */
#include "tools/author/patch_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs/path.h"
#include "platform/rtpatch/digest.h"
#include "platform/rtpatch/rtpatch_format.h"

namespace qx::author {

namespace fmt = rtpatch::format;

namespace {

// Fills exactly `size` bytes starting at `offset`. Reaching the end of the file first, as with a
// truncated file, fails like a read error.
bool ReadAt(int fd, unsigned char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Owns one descriptor; a -1 from a failed open is kept and never closed.
class Fd_c {
 public:
  explicit Fd_c(int fd) : m_fd(fd) {}
  ~Fd_c() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }

 private:
  int m_fd;
};

}  // namespace

bool ReadPatchTable(const std::string& patchPath, std::vector<PatchEntry_t>& entries, std::string* error) {
  entries.clear();
  Fd_c fd(::open(fs::ResolvePath(patchPath).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    *error = "cannot read " + patchPath + ": " + std::strerror(errno);
    return false;
  }
  // The file's size bounds every length read from it below.
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  unsigned char header[fmt::kHeaderSize];
  if (size < fmt::kHeaderSize || !ReadAt(fd.get(), header, sizeof header, 0) ||
      std::memcmp(header, fmt::kMagic, sizeof fmt::kMagic) != 0) {
    *error = patchPath + " is not a patch file";
    return false;
  }
  if (fmt::Get32(header + fmt::kVersionOffset) != fmt::kFormatVersion) {
    *error = patchPath + " is a patch of an unknown format version";
    return false;
  }
  const std::uint32_t count = fmt::Get32(header + fmt::kEntryCountOffset);
  const std::uint64_t tableSize = fmt::Get64(header + fmt::kTableSizeOffset);
  // A table beyond any real patch's (a million files) is not read.
  constexpr std::uint64_t kMaxTable = 256ull << 20;
  // `size` is at least kHeaderSize here, so the subtraction cannot wrap. count ≤ tableSize /
  // kEntryFixedSize leaves room for at least every entry's fixed part, so a huge count cannot pass
  // with a small table.
  if (tableSize > size - fmt::kHeaderSize || count > tableSize / fmt::kEntryFixedSize || tableSize > kMaxTable) {
    *error = patchPath + " is damaged (its table does not fit the file)";
    return false;
  }
  std::vector<unsigned char> table(static_cast<std::size_t>(tableSize));
  if (!ReadAt(fd.get(), table.data(), table.size(), fmt::kHeaderSize)) {
    *error = "cannot read " + patchPath + ": " + std::strerror(errno);
    return false;
  }
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each entry is a fixed part followed by its path. One that would run past the table, or has
    // an empty path, ends the loop early, and the count check below turns that into an error.
    if (table.size() - at < fmt::kEntryFixedSize) break;
    const fmt::EntryHeader_t h = fmt::ReadEntryHeader(table.data() + at);
    at += fmt::kEntryFixedSize;
    if (h.pathLength == 0 || h.pathLength > table.size() - at) break;
    PatchEntry_t entry;
    entry.path.assign(reinterpret_cast<const char*>(table.data() + at), h.pathLength);
    at += h.pathLength;
    entry.op = h.op;
    entry.oldSize = h.oldSize;
    entry.oldDigest = h.oldDigest;
    entry.newSize = h.newSize;
    entry.newDigest = h.newDigest;
    entries.push_back(std::move(entry));
  }
  if (entries.size() != count) {
    entries.clear();
    *error = patchPath + " is damaged (an entry of its table is cut short)";
    return false;
  }
  return true;
}

bool FileDigest64(const std::string& path, std::uint64_t& digest) {
  Fd_c fd(::open(fs::ResolvePath(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  rtpatch::DigestStream_c stream;
  // Reads in 1 MiB pieces; `digest` is set only after the whole file was read.
  std::vector<unsigned char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    stream.Update(buffer.data(), static_cast<std::size_t>(n));
  }
  digest = stream.Finish();
  return true;
}

}  // namespace qx::author
