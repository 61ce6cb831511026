// The record engine's state in this process and the opening every operation
// shares. Internal to patcher/engine; the contract is record_engine.h.
//
// One Engine per process (TheEngine) holds the open pairs, the open file sets
// (slot i: data file 2i, index file 2i+1), the locking mode, the rebuild
// callback and the last errors, all under one recursive mutex. Fail and
// Succeed record an operation's outcome there. SetCall is the opening of
// every operation on one open file: it holds the mutex for the whole call and
// finds and checks the file's set.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "patcher/engine/data_file.h"
#include "patcher/engine/index_file.h"
#include "patcher/engine/record_engine.h"
#include "platform/fs/path.h"

namespace qx::engine::detail {

using namespace format;


// One pair as this process has it open: one descriptor per file (the byte-range
// locks belong to the descriptor, so every open of the pair in this process
// shares it), the shared index mapping, and the record locks held.
struct SharedPair {
  std::string dataPath;
  std::string indexPath;
  dev_t device = 0;
  ino_t inode = 0;
  DataFile data;
  IndexFile index;
  KeyShape shape;
  int users = 0;
  struct HeldLock {
    uint64_t key;
    short type;   // F_RDLCK or F_WRLCK
    bool placed;  // a byte-range lock exists (else the read lock is only our own note)
  };
  std::vector<HeldLock> heldLocks;
  bool locksPlaced = false;  // some record lock needs releasing
  bool notesPending = false; // some read lock is only a note
  bool holdsWriter = false;
  // Opened by OpenFileSetReadOnly: both descriptors and the mapping are for
  // reading only, the open is not counted among the openers, read locks are
  // always placed, and nothing (repairs included) is written.
  bool readOnly = false;
};

// One OpenFileSet: its file numbers, its current record.
struct OpenSet {
  SharedPair* pair = nullptr;
  uint32_t openDataMode = 0;
  uint32_t openIndexMode = 0;
  bool readOnly = false;    // opened by OpenFileSetReadOnly: changes answer kReadOnly
  bool hasCurrent = false;  // a record is current (Read/Replace/Remove act on it)
  bool positioned = false;  // a key position exists for GetNextKey
  uint64_t currentKey = 0;
  LeafValue currentValue{};
};

struct Engine {
  std::recursive_mutex mutex;
  int starts = 0;
  std::vector<std::unique_ptr<OpenSet>> sets;  // slot i: data file 2i, index file 2i+1
  std::vector<std::unique_ptr<SharedPair>> pairs;
  int lockMode = kLockNone;
  EngineErrors errors{0, -1, 0};
  RebuildCallbackProc callback = nullptr;
  long step = 0;
};

inline Engine& TheEngine() {
  static Engine engine;
  return engine;
}

inline int Fail(Engine& e, int code, int fileNumber, int lowLevel = 0) {
  e.errors = {code, fileNumber, lowLevel};
  return code;
}

inline int Succeed(Engine& e, int result = kOk) {
  e.errors.isamError = 0;
  return result;
}

inline OpenSet* DataSet(Engine& e, int number) {
  if (number < 0 || number % 2 != 0) return nullptr;
  size_t slot = static_cast<size_t>(number) / 2;
  return slot < e.sets.size() ? e.sets[slot].get() : nullptr;
}

inline OpenSet* IndexSet(Engine& e, int number) {
  if (number < 1 || number % 2 != 1) return nullptr;
  size_t slot = static_cast<size_t>(number) / 2;
  return slot < e.sets.size() ? e.sets[slot].get() : nullptr;
}

inline OpenSet* AnySet(Engine& e, int number) {
  if (number < 0) return nullptr;
  size_t slot = static_cast<size_t>(number) / 2;
  return slot < e.sets.size() ? e.sets[slot].get() : nullptr;
}

inline int FreeSetSlot(Engine& e) {
  for (size_t i = 0; i < e.sets.size(); ++i) {
    if (!e.sets[i]) return static_cast<int>(i);
  }
  e.sets.emplace_back();
  return static_cast<int>(e.sets.size() - 1);
}

// The base path of a definition's file name: "X", "X.dat" and "X.idx" all name
// the pair X.dat + X.idx.
inline std::string BaseName(const std::string& name) {
  if (name.size() >= 4) {
    std::string_view tail(name.data() + name.size() - 4, 4);
    if (fs::NamesEqual(tail, ".dat") || fs::NamesEqual(tail, ".idx")) return name.substr(0, name.size() - 4);
  }
  return name;
}

// The test hook of SetPauseHook.
inline std::atomic<PauseHook> g_pauseHook{nullptr};

inline void Pause(PausePoint point) {
  if (PauseHook hook = g_pauseHook.load(std::memory_order_relaxed)) hook(point);
}

// The opening of an operation on one open file: the engine's mutex for the
// whole call, the set the file number names, and the checks every such
// operation makes. `rc` is kOk, or the failure already recorded:
// kBadFileNumber when the number names no open file of the kind asked for,
// kNoCurrentRecord when a current record is needed and there is none.
class SetCall {
 public:
  enum Kind_e { kDataFile, kIndexFile, kEitherFile };
  enum Needs_e { kSetOnly, kCurrentRecord };

  SetCall(Kind_e a_kind, int a_nFileNumber, Needs_e a_needs = kSetOnly) : e(TheEngine()), m_guard(e.mutex) {
    set = a_kind == kDataFile    ? DataSet(e, a_nFileNumber)
          : a_kind == kIndexFile ? IndexSet(e, a_nFileNumber)
                                 : AnySet(e, a_nFileNumber);
    if (!set) {
      rc = Fail(e, kBadFileNumber, a_nFileNumber);
    } else if (a_needs == kCurrentRecord && !set->hasCurrent) {
      rc = Fail(e, kNoCurrentRecord, a_nFileNumber);
    }
  }
  SetCall(const SetCall&) = delete;
  SetCall& operator=(const SetCall&) = delete;

  Engine& e;

 private:
  std::lock_guard<std::recursive_mutex> m_guard;

 public:
  OpenSet* set = nullptr;
  int rc = kOk;
};

inline int StatPath(const std::string& path, struct stat* st, int* error) {
  if (::stat(path.c_str(), st) == 0) return kOk;
  *error = errno;
  return errno == ENOENT ? kFileNotFound : kReadFailed;
}

}  // namespace qx::engine::detail
