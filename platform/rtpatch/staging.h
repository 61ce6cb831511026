// Private folders that hold the files an application produces until they are
// moved into place.
//
// The first produced file makes a staging folder at the root of the updated
// folder, named ".rtpatch:" and eight random hexadecimal digits: no patch
// entry can have that name (entry names hold no ':'), and mkdir makes it new,
// so no file or folder of the user is ever reused, replaced or removed. A
// target on another file system than the root (a mount point inside the
// folder) gets a staging folder of its own beside it, so that every move into
// place is a rename. Staged files are named by their entry's number.
//
// Each staging folder is locked (flock) while its application runs. Open
// removes the staging folders that an earlier application, killed before it
// could clean up, left at the root: only unlocked ones that hold nothing but
// staged files. Remove, and the destructor, remove every staged file and
// staging folder, so every exit of an application leaves none behind.
//
// Create may be called from several threads at once; the other calls only
// when no other call runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rtpatch/tree.h"
#include "platform/win32.h"

namespace qx::rtpatch {

class Staging_c {
 public:
  Staging_c() = default;
  Staging_c(const Staging_c&) = delete;
  Staging_c& operator=(const Staging_c&) = delete;
  ~Staging_c() { Remove(); }

  // Remembers the root of the updated folder and removes left-over staging
  // folders there. False when the root cannot be examined.
  bool Open(int rootFd);

  // Creates the staged file of entry `index` (open for writing) on the file
  // system of the folder `targetDir`, where it will go. `slot` names the
  // staging folder for the calls below. kOk, kTempFileFailed or kDiskFull.
  DWORD Create(int targetDir, std::size_t index, UniqueFd_c& file, std::size_t& slot);

  // The staged file of entry `index`, open for reading (invalid on failure).
  UniqueFd_c OpenStaged(std::size_t slot, std::size_t index) const;

  // Renames the staged file of entry `index` to `name` in `targetDir`. False
  // on failure, with errno set.
  bool MoveIntoPlace(std::size_t slot, std::size_t index, int targetDir, const std::string& name) const;

  // Removes every staged file and staging folder.
  void Remove();

 private:
  struct Folder_t {
    dev_t device = 0;
    UniqueFd_c parent;  // the folder that holds it
    std::string name;
    UniqueFd_c fd;      // open and locked
  };

  int m_root = -1;
  dev_t m_rootDevice = 0;
  std::mutex m_mutex;  // guards m_folders while Create runs on several threads
  std::vector<std::unique_ptr<Folder_t>> m_folders;
};

}  // namespace qx::rtpatch
