/*
 * Stages files in hidden per-device folders and then renames them into their target directories. A
 * folder is named with a fixed prefix plus eight random hex digits, and staged files inside it are
 * named by their decimal index. Open records the root directory and its device, and must come
 * before Create. Create picks or makes the folder on the target's device and returns its slot,
 * which OpenStaged and MoveIntoPlace take back. Each folder stays flock-locked while its
 * descriptor is open, so RemoveLeftOvers deletes only unlocked folders from other runs, and Remove
 * deletes every folder this object made.
 */
#include "platform/rtpatch/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/rtpatch/rtpatch.h"

namespace qx::rtpatch {

namespace {

constexpr char kPrefix[] = ".rtpatch:";
// Caps how many random names Create tries when mkdirat reports EEXIST.
constexpr int kNameAttempts = 16;

std::string StagedName(std::size_t index) { return std::to_string(index); }

// Accepts exactly the names StagedName makes: "42" is true, while "" and "4a" are false.
bool IsStagedName(const char* name) {
  if (!*name) return false;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

std::string NewFolderName() {
  unsigned value;
  try {
    // std::random_device may throw when no entropy source is available, so a pid-and-time value is
    // used instead.
    value = std::random_device()();
  } catch (...) {
    value = static_cast<unsigned>(::getpid()) * 2654435761u ^ static_cast<unsigned>(::time(nullptr));
  }
  // "%08x" pads to eight digits, so the value 0x1f gives ".rtpatch:0000001f".
  return kPrefix + FormatString("%08x", value);
}

// The names in a folder, "." and ".." left out (empty when it cannot be read).
std::vector<std::string> Names(int dirFd) {
  std::vector<std::string> names;
  // A descriptor of its own: the listing must not move the offset of dirFd.
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  return names;
}

// Removes the staged files of a staging folder. With `onlyStaged`, a folder
// that holds anything else is left as it is (false).
bool EmptyFolder(int fd, bool onlyStaged) {
  const std::vector<std::string> names = Names(fd);
  if (onlyStaged) {
    for (const std::string& name : names) {
      if (!IsStagedName(name.c_str())) return false;
    }
  }
  // Failed unlinks are ignored; the later AT_REMOVEDIR then fails and leaves the folder.
  for (const std::string& name : names) ::unlinkat(fd, name.c_str(), 0);
  return true;
}

// Removes the unlocked staging folders in `dirFd` that hold only staged files.
void RemoveLeftOvers(int dirFd) {
  for (const std::string& name : Names(dirFd)) {
    if (name.compare(0, sizeof kPrefix - 1, kPrefix) != 0) continue;
    UniqueFd_c fd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The flock fails while another process holds the lock that Create takes, and closing fd
    // releases the lock after each pass.
    if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // in use by a running application
    // A prefixed folder holding foreign names is kept, so unrelated data is not deleted.
    if (EmptyFolder(fd.get(), /*onlyStaged=*/true)) ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

bool Staging_c::Open(int rootFd) {
  struct stat st;
  if (::fstat(rootFd, &st) != 0) return false;
  m_root = rootFd;
  m_rootDevice = st.st_dev;
  RemoveLeftOvers(rootFd);
  return true;
}

DWORD Staging_c::Create(int targetDir, std::size_t index, UniqueFd_c& file, std::size_t& slot) {
  struct stat st;
  if (m_root < 0 || ::fstat(targetDir, &st) != 0) return kTempFileFailed;
  int folderFd = -1;
  {
    std::lock_guard lock(m_mutex);
    // One folder per device, because renameat cannot move a file across filesystems (EXDEV).
    for (slot = 0; slot < m_folders.size() && m_folders[slot]->device != st.st_dev; ++slot) {
    }
    if (slot == m_folders.size()) {
      const int parent = st.st_dev == m_rootDevice ? m_root : targetDir;
      // Leftovers under the root were already cleared by Open.
      if (parent != m_root) RemoveLeftOvers(parent);
      auto folder = std::make_unique<Folder_t>();
      folder->device = st.st_dev;
      for (int attempt = 0; attempt < kNameAttempts && folder->name.empty(); ++attempt) {
        std::string name = NewFolderName();
        if (::mkdirat(parent, name.c_str(), 0700) == 0) {
          folder->name = name;
        } else if (errno != EEXIST) {
          // Only EEXIST retries with a new name; ENOSPC and EDQUOT report kDiskFull.
          return errno == ENOSPC || errno == EDQUOT ? kDiskFull : kTempFileFailed;
        }
      }
      if (folder->name.empty()) return kTempFileFailed;
      folder->fd.reset(::openat(parent, folder->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      folder->parent.reset(::dup(parent));
      // The lock lasts as long as folder->fd and marks the folder as in use. On failure, the
      // unique_ptr closes whatever opened and the new directory is removed.
      if (!folder->fd || !folder->parent || ::flock(folder->fd.get(), LOCK_EX | LOCK_NB) != 0) {
        ::unlinkat(parent, folder->name.c_str(), AT_REMOVEDIR);
        return kTempFileFailed;
      }
      m_folders.push_back(std::move(folder));
    }
    // Folder_t lives on the heap, so this descriptor stays valid after the lock is released, even
    // if m_folders grows.
    folderFd = m_folders[slot]->fd.get();
  }
  // O_EXCL makes a second Create with the same index on the same device fail.
  file.reset(::openat(folderFd, StagedName(index).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return errno == ENOSPC || errno == EDQUOT ? kDiskFull : kTempFileFailed;
  return kOk;
}

UniqueFd_c Staging_c::OpenStaged(std::size_t slot, std::size_t index) const {
  if (slot >= m_folders.size()) return UniqueFd_c();
  return UniqueFd_c(::openat(m_folders[slot]->fd.get(), StagedName(index).c_str(),
                             O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

bool Staging_c::MoveIntoPlace(std::size_t slot, std::size_t index, int targetDir, const std::string& name) const {
  if (slot >= m_folders.size()) {
    // Sets errno so callers handle a bad slot like a failed renameat.
    errno = ENOENT;
    return false;
  }
  return ::renameat(m_folders[slot]->fd.get(), StagedName(index).c_str(), targetDir, name.c_str()) == 0;
}

void Staging_c::Remove() {
  for (const auto& folder : m_folders) {
    EmptyFolder(folder->fd.get(), /*onlyStaged=*/false);
    ::unlinkat(folder->parent.get(), folder->name.c_str(), AT_REMOVEDIR);
  }
  // Clearing closes every folder's descriptor, which releases its lock.
  m_folders.clear();
}

}  // namespace qx::rtpatch
