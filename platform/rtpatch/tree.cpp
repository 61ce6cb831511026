/*
 * Implements the path checks, case-folded name sets and descriptor-relative walks that the patcher
 * uses to reach files below the updated folder, plus the descriptor and mapping helpers.
 * Tree_c::Open fixes the root once. Resolve turns a patch path into on-disk components, and
 * OpenParent, Inspect, FlushFolders and AppendRenameList then walk those components one openat at
 * a time from a duplicate of that root. Folders made on the way are recorded in m_created under a
 * mutex, and RemoveCreatedFolders and FlushFolders later read that record.
 */
#include "platform/rtpatch/tree.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/fs/path.h"
#include "platform/rtpatch/rtpatch.h"
#include "platform/text.h"

namespace qx::rtpatch {

namespace {

// Splits on every '/' and keeps empty parts: "a/b" gives {"a","b"}, "a/" gives {"a",""}, "/a"
// gives {"","a"} and "" gives {""}. The loop also runs when pos equals the size, which is how a
// trailing empty part is kept.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return parts;
}

// Loops because write may take only part of the text, and retries a call interrupted by a signal;
// any other error gives false.
bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

MappedFile_c::~MappedFile_c() {
  if (m_data) ::munmap(m_data, m_size);
}

DWORD MappedFile_c::Map(int fd, std::uint64_t size) {
  // An empty file is not mapped, because mmap refuses length zero, so data() stays null and size()
  // zero, and the destructor has nothing to unmap.
  if (size == 0) return kOk;
  void* map = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return kReadFailed;
  m_data = static_cast<unsigned char*>(map);
  m_size = static_cast<std::size_t>(size);
  return kOk;
}

void MappedFile_c::Release(std::size_t from, std::size_t to) const {
  if (!m_data) return;
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  to = std::min(to, m_size);
  // Rounds inward to whole pages, so a partial page at either end is kept. With 4096-byte pages,
  // from 100 and to 10000 in a 20000-byte file release only [4096, 8192). When to reaches the end
  // of the mapping it is not rounded down, so the last partial page goes too.
  from = (from + page - 1) / page * page;
  if (to < m_size) to = to / page * page;  // the tail page of the file may go whole
  if (from >= to) return;
  ::madvise(m_data + from, to - from, MADV_DONTNEED);
}

bool IsSafeRelativePath(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  for (char c : path) {
    // Because ':' never appears in an accepted name, no entry can share a name with a staging
    // folder.
    if (c == '\0' || c == '\\' || c == ':') return false;
  }
  // A leading, doubled or trailing '/' yields an empty part, so absolute paths, "a//b" and "a/"
  // are all refused here.
  for (const std::string& part : Split(path)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

std::string FoldedName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = qx::FoldAsciiCase(c);
  return out;
}

bool EntryNames_c::Add(std::string_view path) {
  const std::string folded = FoldedName(path);
  // A name conflicts when it equals an earlier name or a folder on an earlier name's path.
  if (m_files.count(folded) || m_folders.count(folded)) return false;
  // Every prefix that ends before a '/' is a folder of this entry, so none of them may be an
  // earlier file. Both checks run before anything is inserted, so a refused name leaves the sets
  // unchanged. Example: after "pc", "PC/inner" folds to "pc/inner", whose prefix "pc" is a file,
  // so Add returns false; in the other order, "pc" is found among the folders.
  for (std::size_t cut = folded.find('/'); cut != std::string::npos; cut = folded.find('/', cut + 1)) {
    if (m_files.count(folded.substr(0, cut))) return false;
  }
  for (std::size_t cut = folded.find('/'); cut != std::string::npos; cut = folded.find('/', cut + 1)) {
    m_folders.insert(folded.substr(0, cut));
  }
  m_files.insert(folded);
  return true;
}

// F_OFD_GETLK asks whether a write lock over the whole file (l_len 0) could be taken; the kernel
// leaves l_type at F_UNLCK only when no other open file description holds a conflicting lock. A
// file that cannot be opened, or a failed query, counts as not busy, and O_NONBLOCK keeps a named
// pipe from blocking the open.
bool IsBusy(int dirFd, const std::string& name) {
  UniqueFd_c fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (::fcntl(fd.get(), F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

// Trailing slashes are dropped but a lone "/" is kept. For "" it examines "." and leaves m_prefix
// empty, so Resolve then works relative to the working folder.
DWORD Tree_c::Open(const std::string& folder) {
  m_prefix = fs::ToSlashes(folder);
  while (m_prefix.size() > 1 && m_prefix.back() == '/') m_prefix.pop_back();
  const std::string resolved = m_prefix.empty() ? std::string(".") : fs::ResolvePath(m_prefix);
  m_prefix = m_prefix.empty() ? std::string() : resolved;
  struct stat st;
  // ENOTDIR means something on the way is not a folder; every other stat failure is reported as a
  // missing folder.
  if (::stat(resolved.c_str(), &st) != 0) return errno == ENOTDIR ? kUpdateFolderInvalid : kUpdateFolderMissing;
  if (!S_ISDIR(st.st_mode)) return kUpdateFolderInvalid;
  m_root.reset(::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return m_root ? kOk : kUpdateFolderInvalid;
}

std::vector<std::string> Tree_c::Resolve(const std::string& path) const {
  if (m_prefix.empty()) return Split(fs::ResolvePath(path));
  // With the root "/srv/app" the lead is "/srv/app/", and only the components after it are
  // returned; with the root "/" the lead is "/" itself, so no "//" is formed.
  const std::string lead = m_prefix == "/" ? m_prefix : m_prefix + "/";
  const std::string resolved = fs::ResolvePath(lead + path);
  // When the resolved path no longer begins with the root, the components are taken from the
  // patch's own spelling.
  if (resolved.compare(0, lead.size(), lead) != 0) return Split(path);
  std::vector<std::string> parts = Split(std::string_view(resolved).substr(lead.size()));
  // ResolvePath only changes letter case; anything else means it saw a
  // different path, so keep the name as the patch gives it.
  for (const std::string& part : parts) {
    if (part.empty() || part == "." || part == "..") return Split(path);
  }
  return parts;
}

DWORD Tree_c::OpenParent(const std::vector<std::string>& components, bool create, UniqueFd_c& dir) {
  return OpenFolder(components, components.empty() ? 0 : components.size() - 1, create, dir);
}

DWORD Tree_c::OpenFolder(const std::vector<std::string>& components, std::size_t count, bool create,
                         UniqueFd_c& dir) {
  // Every error uses this code except a missing folder while only reading, which gives
  // kOldFileMissing; Inspect treats that as an absent file.
  const DWORD failure = create ? kNewFileOpenFailed : kOldFileOpenFailed;
  // The walk starts from a duplicate, so replacing current never closes m_root.
  UniqueFd_c current(::dup(m_root.get()));
  if (!current) return failure;
  for (std::size_t i = 0; i < count; ++i) {
    const char* name = components[i].c_str();
    // O_NOFOLLOW makes a symbolic link on the way fail instead of being followed.
    int next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means another thread or process made the folder between openat and mkdirat, so it
      // is opened like any other. Only a folder made here is recorded, as its components up to and
      // including it, and a parent is recorded before its children.
      if (::mkdirat(current.get(), name, 0755) == 0) {
        std::lock_guard lock(m_createdMutex);
        m_created.emplace_back(components.begin(), components.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      } else if (errno != EEXIST) {
        return failure;
      }
      next = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return errno == ENOENT ? (create ? failure : kOldFileMissing) : failure;
    current.reset(next);
  }
  dir = std::move(current);
  return kOk;
}

DWORD Tree_c::Inspect(const std::vector<std::string>& components, FileState_t& state) const {
  state = FileState_t{};
  UniqueFd_c dir;
  DWORD rc = const_cast<Tree_c*>(this)->OpenParent(components, /*create=*/false, dir);
  if (rc == kOldFileMissing) return kOk;  // a folder on the way is missing: so is the file
  if (rc != kOk) return rc;
  const std::string& leaf = components.back();
  struct stat st;
  // The leaf is examined without following links: a symbolic link, folder or pipe becomes kOther
  // with no descriptor, and ENOENT leaves kMissing.
  if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? kOk : kOldFileOpenFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    state.kind = FileState_t::kOther;
    return kOk;
  }
  // Without waiting: what was a plain file a moment ago may be a named pipe now.
  state.fd.reset(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!state.fd) return kOldFileOpenFailed;
  // The descriptor is checked again because the leaf may have been replaced between fstatat and
  // openat.
  if (::fstat(state.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kOldFileOpenFailed;
  state.kind = FileState_t::kRegular;
  state.size = static_cast<std::uint64_t>(st.st_size);
  state.mode = st.st_mode;
  return kOk;
}

void Tree_c::RemoveCreatedFolders() {
  // Going newest first removes a child folder before its parent. A folder that holds files again
  // fails to be removed and stays, and the record is cleared either way.
  for (auto it = m_created.rbegin(); it != m_created.rend(); ++it) {
    UniqueFd_c dir;
    if (OpenParent(*it, /*create=*/false, dir) != kOk) continue;
    ::unlinkat(dir.get(), it->back().c_str(), AT_REMOVEDIR);  // only if still empty
  }
  m_created.clear();
}

bool Tree_c::FlushFolders(std::vector<std::vector<std::string>> folders) {
  // A made folder's own entry lives in its parent, so the parent is added. Sorting and unique then
  // flush each folder once.
  for (const std::vector<std::string>& made : m_created) folders.emplace_back(made.begin(), made.end() - 1);
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  bool ok = true;
  for (const std::vector<std::string>& folder : folders) {
    UniqueFd_c fd;
    // ok comes last so that every folder is still flushed after a failure; the short-circuit skips
    // fsync when the open failed.
    ok = OpenFolder(folder, folder.size(), /*create=*/false, fd) == kOk && ::fsync(fd.get()) == 0 && ok;
  }
  return ok;
}

bool Tree_c::AppendRenameList(const std::string& name, const std::vector<std::string>& lines) {
  std::vector<std::string> parts = Resolve(name);
  UniqueFd_c dir;
  // The list's folder must already exist, because nothing is created on the way.
  if (OpenParent(parts, /*create=*/false, dir) != kOk) return false;
  // O_APPEND sends each write to the end of the file. O_NONBLOCK together with the fstat check
  // below refuses pipes and anything else that is not a plain file.
  UniqueFd_c fd(::openat(dir.get(), parts.back().c_str(),
                         O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string existing;
  char buffer[4096];
  for (;;) {
    // pread reads at an explicit offset, so the descriptor's own position is left alone; an
    // interrupted read is retried, and the loop stops at the end of the file or on an error.
    ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, static_cast<off_t>(existing.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    existing.append(buffer, static_cast<std::size_t>(n));
  }
  std::string add;
  // A new list gets the section header. When the last line lacks a newline, CRLF comes first so
  // the first added line starts on its own: "[Rename]\r\na=b" gets "\r\n" and then the lines.
  if (existing.empty()) add = "[Rename]\r\n";
  else if (existing.back() != '\n') add = "\r\n";
  for (const std::string& line : lines) {
    // A line already followed by CRLF, either in the file or in the text being added, is skipped,
    // so each line is added at most once.
    if (existing.find(line + "\r\n") != std::string::npos || add.find(line + "\r\n") != std::string::npos) continue;
    add += line + "\r\n";
  }
  // The fsync makes the appended lines durable before true is returned.
  return WriteAll(fd.get(), add) && ::fsync(fd.get()) == 0;
}

}  // namespace qx::rtpatch
