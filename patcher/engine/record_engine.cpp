// The record engine's operations (record_engine.h): its lifetime, opening and
// closing pairs and file sets, the stored header parts and the records. The
// locks, the multi-process change protocol and repair live beside it
// (record_locks.h, record_change.h, record_repair.h).
#include "patcher/engine/record_engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "patcher/engine/record_change.h"
#include "patcher/engine/record_engine_state.h"
#include "patcher/engine/record_locks.h"
#include "patcher/engine/record_repair.h"
#include "platform/fs/path.h"

namespace qx::engine {

using namespace detail;

namespace {

// ---------------------------------------------------------------------------
// Opening and closing pairs
//
// Who writes the shared index: a process alone with the pair (holding the open
// lock exclusively, so no other process has the index mapped) may reset, rebuild
// and shrink it; every other change is made in place by the holder of the writer
// lock, with the change sequence odd from its start to its end. Nothing else
// writes it (but for the opener count, which each process moves atomically): that
// is what lets readers trust a view that the change sequence says is whole, and
// writers trust the tree and the free-slot lists they find.

void ClosePair(Engine& e, SharedPair* pair) {
  Pause(PausePoint::kClosing);
  // A pair open for reading only was never counted and is left as it was.
  if (!pair->readOnly && pair->index.IsOpen() && pair->data.IsOpen()) {
    // Alone with the pair: mark it clean when no change is under way.
    IndexFile& index = pair->index;
    if (SetLock(pair->data.Descriptor(), F_WRLCK, kOpenLockByte, 1, false, nullptr)) {
      if (index.Refresh() && index.HeaderSound(pair->data.Header().salt)) {
        Openers(index).store(0);
        if ((ChangeSequence(index).load() & 1) == 0) {
          index.TrimFile();
          index.Header()->clean = 1;
        }
      }
    } else if (index.MappedPages() >= 1) {
      uint64_t count = Openers(index).load();
      while (count > 0 && !Openers(index).compare_exchange_weak(count, count - 1)) {
      }
    }
  }
  pair->index.Close();
  pair->data.Close();  // releases every lock of this process on the pair
  auto it = std::find_if(e.pairs.begin(), e.pairs.end(), [&](const auto& p) { return p.get() == pair; });
  if (it != e.pairs.end()) e.pairs.erase(it);
}

// The index of a pair whose data file is open for reading only, checked
// without writing anything: kOk, kFileNotFound when there is no index file,
// kIndexDamaged when it cannot be trusted as it is, kReadFailed or
// kDataFileDamaged for the data file.
int JoinForReading(SharedPair& pair, int* error) {
  const int fd = pair.data.Descriptor();
  Pause(PausePoint::kOpening);
  // Shared, like every opener: while it is held nobody checks, rebuilds or
  // trims the index alone, which needs the lock exclusively.
  if (!SetLock(fd, F_RDLCK, kOpenLockByte, 1, true, error)) return kReadFailed;
  int rc = pair.data.ReloadHeader(error);
  if (rc != kOk) return rc;
  struct stat indexStat;
  if (::stat(pair.indexPath.c_str(), &indexStat) != 0) {
    *error = errno;
    return errno == ENOENT ? kFileNotFound : kReadFailed;
  }
  if (int err = pair.index.Open(pair.indexPath, false, true); err != 0) {
    *error = err;
    return kIndexDamaged;
  }
  IndexFile& index = pair.index;
  if (!index.Refresh() || !index.HeaderSound(pair.data.Header().salt)) return kIndexDamaged;
  Pause(PausePoint::kOpened);
  // Other processes have the pair open: its index is theirs to keep, and is
  // trusted as any process that joins them trusts it.
  if (HeldByOther(fd, F_WRLCK, kOpenLockByte)) return kOk;
  // Alone with it: only an index closed cleanly and sound can be used, since
  // a repair would write.
  const bool sound = index.Header()->clean == 1 && (index.Header()->changeSequence & 1) == 0 &&
                     index.CheckTree(pair.data.FileSize(), nullptr, nullptr);
  return sound ? kOk : kIndexDamaged;
}

// Opens the pair for this process or joins the open it has already.
int OpenPair(Engine& e, const IFIL& definition, int fileNumber, bool readOnly, SharedPair** out) {
  KeyShape shape;
  if (shape.Assign(definition) != kOk) return Fail(e, kBadDefinition, fileNumber);
  std::string base = BaseName(definition.dataFileName);
  if (base.empty()) return Fail(e, kBadArgument, fileNumber);
  std::string dataPath = fs::ResolvePath(base + ".dat");
  std::string indexPath = fs::ResolvePath(base + ".idx");
  struct stat st;
  int error = 0;
  int rc = StatPath(dataPath, &st, &error);
  if (rc != kOk) return Fail(e, rc, fileNumber, error);
  for (auto& p : e.pairs) {
    if (p->device == st.st_dev && p->inode == st.st_ino) {
      if (!(p->shape == shape)) return Fail(e, kBadDefinition, fileNumber);
      // Its descriptors cannot write; a set for reading only may join an open for writing.
      if (p->readOnly && !readOnly) return Fail(e, kFileInUse, fileNumber);
      ++p->users;
      *out = p.get();
      return kOk;
    }
  }
  auto pair = std::make_unique<SharedPair>();
  pair->dataPath = dataPath;
  pair->indexPath = indexPath;
  pair->device = st.st_dev;
  pair->inode = st.st_ino;
  pair->shape = shape;
  pair->readOnly = readOnly;
  rc = pair->data.Open(dataPath, &error, readOnly);
  if (rc != kOk) return Fail(e, rc, fileNumber, error);
  if (readOnly) {
    rc = JoinForReading(*pair, &error);
    if (rc != kOk) {
      const bool dataFile = rc == kReadFailed || rc == kDataFileDamaged;
      return Fail(e, rc, dataFile ? fileNumber : fileNumber + 1, error);
    }
    pair->users = 1;
    *out = pair.get();
    e.pairs.push_back(std::move(pair));
    return kOk;
  }

  // Alone with the pair: check it, and repair it after an unclean stop. Otherwise
  // wait until whoever checks it alone has finished.
  int fd = pair->data.Descriptor();
  Pause(PausePoint::kOpening);
  bool alone = SetLock(fd, F_WRLCK, kOpenLockByte, 1, false, nullptr);
  if (!alone && !SetLock(fd, F_RDLCK, kOpenLockByte, 1, true, &error)) return Fail(e, kReadFailed, fileNumber, error);
  // Another process may have written the header while we waited.
  if (!alone && (rc = pair->data.ReloadHeader(&error)) != kOk) return Fail(e, rc, fileNumber, error);
  uint64_t salt = pair->data.Header().salt;
  struct stat indexStat;
  bool indexExists = ::stat(indexPath.c_str(), &indexStat) == 0;
  if (!indexExists && !alone) return Fail(e, kIndexDamaged, fileNumber + 1, errno);
  if (int err = pair->index.Open(indexPath, alone); err != 0) return Fail(e, kIndexDamaged, fileNumber + 1, err);
  if (alone) {
    IndexFile& index = pair->index;
    bool sound = index.HeaderSound(salt) && index.Header()->clean == 1 && (index.Header()->changeSequence & 1) == 0 &&
                 index.CheckTree(pair->data.FileSize(), nullptr, nullptr);
    if (!sound) {
      if (!index.HeaderSound(salt)) {
        if (int err = index.Reset(salt, true); err != 0) return Fail(e, kWriteFailed, fileNumber + 1, err);
      }
      rc = Repair(pair->data, index, shape, true, Progress{}, &error);
      if (rc != kOk) return Fail(e, rc, fileNumber, error);
    }
    Pause(PausePoint::kOpened);
    Openers(index).store(1);
    SetLock(fd, F_RDLCK, kOpenLockByte, 1, false, nullptr);
  } else if (!pair->index.Refresh() || !pair->index.HeaderSound(salt)) {
    return Fail(e, kIndexDamaged, fileNumber + 1);
  } else {
    Pause(PausePoint::kOpened);
    Openers(pair->index).fetch_add(1);
  }
  pair->users = 1;
  *out = pair.get();
  e.pairs.push_back(std::move(pair));
  return kOk;
}

void ReleaseSet(Engine& e, size_t slot) {
  std::unique_ptr<OpenSet> set = std::move(e.sets[slot]);
  if (!set) return;
  SharedPair* pair = set->pair;
  if (--pair->users == 0) ClosePair(e, pair);
}

void CloseEverything(Engine& e) {
  for (size_t i = 0; i < e.sets.size(); ++i) ReleaseSet(e, i);
  e.sets.clear();
  while (!e.pairs.empty()) ClosePair(e, e.pairs.back().get());
  e.lockMode = kLockNone;
}

// ---------------------------------------------------------------------------
// Positioning helpers

int CopyFixedPart(Engine& e, OpenSet& set, int fileNumber, void* fixedPart) {
  SharedPair& pair = *set.pair;
  uint8_t* out = static_cast<uint8_t*>(fixedPart);
  if (pair.shape.FixedPartFromKey(set.currentKey, out)) return kOk;
  uint32_t fixed = pair.shape.FixedLength();
  std::vector<uint8_t> buffer(fixed);
  int error = 0;
  if (set.currentValue.length < fixed) return Fail(e, kRecordDamaged, fileNumber);
  int rc = pair.data.ReadImage(uint64_t{set.currentValue.offset32} * kSlotAlign, set.currentValue.length, buffer.data(),
                               fixed, &error);
  if (rc != kOk) return Fail(e, rc, fileNumber - 1, error);
  std::memcpy(out, buffer.data(), fixed);
  return kOk;
}

// Makes a found entry current (taking the record lock the mode asks for) and
// hands out its fixed part.
int Position(Engine& e, OpenSet& set, int fileNumber, const IndexEntry& entry, void* fixedPart) {
  set.positioned = true;
  set.currentKey = entry.key;
  set.hasCurrent = false;
  Pause(PausePoint::kPositioned);
  if (!LockForMode(e, *set.pair, entry.key)) return Fail(e, kRecordLocked, fileNumber);
  set.currentValue = entry.value;
  set.hasCurrent = true;
  int rc = CopyFixedPart(e, set, fileNumber, fixedPart);
  if (rc != kOk) {
    set.hasCurrent = false;
    return rc;
  }
  return Succeed(e);
}

int TreeResult(Engine& e, IndexFile::Result r, int fileNumber) {
  if (r == IndexFile::Result::kMissing) return Fail(e, kKeyNotFound, fileNumber);
  return Fail(e, kIndexDamaged, fileNumber);
}

// Opens the pair of `definition` as the file numbers `number` (data, a free
// slot's) and `number` + 1 (index), and stores the data number in it.
int OpenAsSet(Engine& e, IFIL& definition, int number, bool readOnly = false) {
  SharedPair* pair = nullptr;
  int rc = OpenPair(e, definition, number, readOnly, &pair);
  if (rc != kOk) return rc;
  auto set = std::make_unique<OpenSet>();
  set->pair = pair;
  set->readOnly = readOnly;
  set->openDataMode = definition.dataFileMode;
  set->openIndexMode = definition.indexFileMode;
  e.sets[static_cast<size_t>(number / 2)] = std::move(set);
  definition.dataFileNumber = number;
  return Succeed(e);
}

}  // namespace

// ---------------------------------------------------------------------------
// Engine lifetime

int InitEngine(int bufferCount, int maxOpenFiles, int nodeSectors, int dataBufferCount, int options) {
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  if (bufferCount < 0 || maxOpenFiles < 0 || nodeSectors < 0 || dataBufferCount < 0 || options < 0)
    return Fail(e, kBadArgument, -1);
  ++e.starts;
  e.errors = {0, -1, 0};
  return kOk;
}

int ShutdownEngine() {
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  if (e.starts == 0) return Fail(e, kEngineNotStarted, -1);
  if (--e.starts == 0) {
    CloseEverything(e);
    e.callback = nullptr;
    e.step = 0;
  }
  return Succeed(e);
}

void StopEngine() {
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  CloseEverything(e);
  e.starts = 0;
}

EngineErrors GetLastErrors() {
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  if (e.starts == 0) return EngineErrors{};
  return e.errors;
}

// ---------------------------------------------------------------------------
// File sets

int CreateFileSet(IFIL& definition, const uint8_t dataCreation[kCreationBlockSize],
                  const uint8_t indexCreation[kCreationBlockSize]) {
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  if (e.starts == 0) return Fail(e, kEngineNotStarted, -1);
  int number = FreeSetSlot(e) * 2;
  KeyShape shape;
  if (shape.Assign(definition) != kOk || !dataCreation || !indexCreation) return Fail(e, kBadDefinition, number);
  std::string base = BaseName(definition.dataFileName);
  if (base.empty()) return Fail(e, kBadArgument, number);
  std::string dataPath = fs::ResolvePath(base + ".dat");
  std::string indexPath = fs::ResolvePath(base + ".idx");
  int error = 0;
  int rc = DataFile::Create(dataPath, definition.dataFileMode, definition.indexFileMode, dataCreation, indexCreation,
                            &error);
  if (rc != kOk) return Fail(e, rc, number, error);
  Pause(PausePoint::kDataFileCreated);
  // From the moment the data file has its name, other processes may open the pair
  // and change it. The index is set up only under the exclusive open lock, like
  // every check or repair by a process alone with the pair, and only when it does
  // not already belong to this data file: a process that got in first has set it
  // up and may have recorded changes in it (and may still have it mapped), so
  // emptying or truncating it now would lose those records and reuse their space.
  {
    DataFile data;
    rc = data.Open(dataPath, &error);
    // Should even that fail, the data file stays: another process may use it
    // already, and the next open sets up its index.
    if (rc != kOk) return Fail(e, kCreateIndexFailed, number + 1, error);
    if (SetLock(data.Descriptor(), F_WRLCK, kOpenLockByte, 1, false, nullptr)) {
      IndexFile index;
      int err = index.Open(indexPath, true);
      if (err == 0 && !index.HeaderSound(data.Header().salt)) {
        err = index.Reset(data.Header().salt, true);
        if (err == 0) index.Header()->clean = 1;
      }
      if (err != 0) {
        // Nobody else has the pair open: the data file goes again.
        index.Close();
        ::unlink(dataPath.c_str());
        return Fail(e, kCreateIndexFailed, number + 1, err);
      }
    }
    // Else another process has the pair open and has set up its index.
  }
  return OpenAsSet(e, definition, number);
}

int OpenFileSet(IFIL& definition) {
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  if (e.starts == 0) return Fail(e, kEngineNotStarted, -1);
  return OpenAsSet(e, definition, FreeSetSlot(e) * 2);
}

int OpenFileSetReadOnly(IFIL& definition) {
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  if (e.starts == 0) return Fail(e, kEngineNotStarted, -1);
  return OpenAsSet(e, definition, FreeSetSlot(e) * 2, true);
}

int CloseFileSet(IFIL& definition) {
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  if (e.starts == 0) return Fail(e, kEngineNotStarted, -1);
  int number = definition.dataFileNumber;
  if (!DataSet(e, number)) return Fail(e, kBadFileNumber, number);
  ReleaseSet(e, static_cast<size_t>(number / 2));
  definition.dataFileNumber = -1;
  return Succeed(e);
}

int HasStoredDefinition(int dataFileNumber) {
  SetCall call(SetCall::kDataFile, dataFileNumber);
  if (call.rc != kOk) return 0;
  Engine& e = call.e;
  OpenSet* set = call.set;
  Succeed(e);
  return (set->pair->data.Header().flags & kHasDefinition) ? 1 : 0;
}

namespace {

// A change of the data file's header (modes, creation blocks, stamp, stored
// definition and field list). Other processes may change the header too, and
// each keeps its own copy: under the writer lock the header is read afresh,
// `modify` changes it and it is written, so no change undoes another's. On a
// failure the header stays as read.
template <typename Modify>
int ChangeHeader(DataFile& data, bool holdsWriter, Modify modify, int* error) {
  if (!holdsWriter && !SetLock(data.Descriptor(), F_WRLCK, kWriterLockByte, 1, true, error)) return kWriteFailed;
  int rc = data.ReloadHeader(error);
  if (rc == kOk) {
    const DataHeader read = data.Header();
    rc = modify(data.MutableHeader());
    if (rc == kOk) rc = data.WriteHeader(error);
    if (rc != kOk) data.MutableHeader() = read;
  }
  if (!holdsWriter) SetLock(data.Descriptor(), F_UNLCK, kWriterLockByte, 1, false, nullptr);
  return rc;
}

}  // namespace

int StoreDefinition(const IFIL& definition) {
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  if (e.starts == 0) return Fail(e, kEngineNotStarted, -1);
  std::vector<uint8_t> bytes;
  if (!EncodeDefinition(definition, bytes)) return Fail(e, kBadDefinition, definition.dataFileNumber);
  std::string dataPath = fs::ResolvePath(BaseName(definition.dataFileName) + ".dat");
  struct stat st;
  int error = 0;
  int rc = StatPath(dataPath, &st, &error);
  if (rc != kOk) return Fail(e, rc, definition.dataFileNumber, error);
  auto store = [&](DataHeader& h) { return PutStoredInfo(h, &bytes, nullptr); };
  for (auto& p : e.pairs) {
    if (p->device == st.st_dev && p->inode == st.st_ino) {
      if (p->readOnly) return Fail(e, kReadOnly, definition.dataFileNumber);
      rc = ChangeHeader(p->data, p->holdsWriter, store, &error);
      return rc == kOk ? Succeed(e) : Fail(e, rc, definition.dataFileNumber, error);
    }
  }
  DataFile data;
  rc = data.Open(dataPath, &error);
  if (rc == kOk) rc = ChangeHeader(data, false, store, &error);
  return rc == kOk ? Succeed(e) : Fail(e, rc, definition.dataFileNumber, error);
}

int HasStoredFieldList(int dataFileNumber) {
  SetCall call(SetCall::kDataFile, dataFileNumber);
  if (call.rc != kOk) return 0;
  Engine& e = call.e;
  OpenSet* set = call.set;
  Succeed(e);
  return (set->pair->data.Header().flags & kHasFieldList) ? 1 : 0;
}

int StoreFieldList(int dataFileNumber, const DODA* fields, int count) {
  SetCall call(SetCall::kDataFile, dataFileNumber);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  if (set->readOnly) return Fail(e, kReadOnly, dataFileNumber);
  if (set->openDataMode != 0 || set->openIndexMode != 0) return Fail(e, kNotOpenForFieldList, dataFileNumber);
  std::vector<uint8_t> bytes;
  if (count <= 0 || !EncodeFieldList(fields, count, bytes)) return Fail(e, kBadDefinition, dataFileNumber);
  int error = 0;
  int rc = ChangeHeader(set->pair->data, set->pair->holdsWriter,
                        [&](DataHeader& h) { return PutStoredInfo(h, nullptr, &bytes); }, &error);
  return rc == kOk ? Succeed(e) : Fail(e, rc, dataFileNumber, error);
}

int GetStoredDefinition(int dataFileNumber, IFIL& out) {
  SetCall call(SetCall::kDataFile, dataFileNumber);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  const DataHeader& h = set->pair->data.Header();
  if (!(h.flags & kHasDefinition)) return Fail(e, kNoDefinition, dataFileNumber);
  if (!DecodeDefinition(h.storedInfo, h.definitionSize, out)) return Fail(e, kDataFileDamaged, dataFileNumber);
  return Succeed(e);
}

int GetStoredFieldList(int dataFileNumber, std::vector<DODA>& out) {
  SetCall call(SetCall::kDataFile, dataFileNumber);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  const DataHeader& h = set->pair->data.Header();
  if (!(h.flags & kHasFieldList)) return Fail(e, kNoDefinition, dataFileNumber);
  if (!DecodeFieldList(h.storedInfo + h.definitionSize, h.fieldListSize, out))
    return Fail(e, kDataFileDamaged, dataFileNumber);
  return Succeed(e);
}

long GetFileMode(int fileNumber, int selector) {
  SetCall call(SetCall::kEitherFile, fileNumber);
  if (call.rc != kOk) return 0;
  Engine& e = call.e;
  OpenSet* set = call.set;
  if (selector != 3) return Fail(e, kBadArgument, fileNumber), 0;
  const DataHeader& h = set->pair->data.Header();
  Succeed(e);
  return static_cast<long>(fileNumber % 2 == 0 ? h.dataMode : h.indexMode);
}

int SetFileMode(int fileNumber, uint32_t mode) {
  SetCall call(SetCall::kEitherFile, fileNumber);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  if (set->readOnly) return Fail(e, kReadOnly, fileNumber);
  int error = 0;
  int rc = ChangeHeader(set->pair->data, set->pair->holdsWriter, [&](DataHeader& h) {
    (fileNumber % 2 == 0 ? h.dataMode : h.indexMode) = mode;
    return kOk;
  }, &error);
  return rc == kOk ? Succeed(e) : Fail(e, rc, fileNumber, error);
}

int GetCreationParameters(int dataFileNumber, uint8_t block[kCreationBlockSize]) {
  SetCall call(SetCall::kDataFile, dataFileNumber);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  if (!block) return Fail(e, kBadArgument, dataFileNumber);
  std::memcpy(block, set->pair->data.Header().dataCreation, kCreationBlockSize);
  return Succeed(e);
}

int SetCreationParameters(int dataFileNumber, const uint8_t block[kCreationBlockSize]) {
  SetCall call(SetCall::kDataFile, dataFileNumber);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  if (set->readOnly) return Fail(e, kReadOnly, dataFileNumber);
  if (!block) return Fail(e, kBadArgument, dataFileNumber);
  int error = 0;
  int rc = ChangeHeader(set->pair->data, set->pair->holdsWriter, [&](DataHeader& h) {
    std::memcpy(h.dataCreation, block, kCreationBlockSize);
    return kOk;
  }, &error);
  return rc == kOk ? Succeed(e) : Fail(e, rc, dataFileNumber, error);
}

int GetFormatStamp(int dataFileNumber, uint16_t* stamp) {
  SetCall call(SetCall::kDataFile, dataFileNumber);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  *stamp = set->pair->data.Header().formatStamp;
  return Succeed(e);
}

int SetFormatStamp(int dataFileNumber, uint16_t stamp) {
  SetCall call(SetCall::kDataFile, dataFileNumber);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  if (set->readOnly) return Fail(e, kReadOnly, dataFileNumber);
  if (stamp > 0xff) return Fail(e, kBadArgument, dataFileNumber);
  int error = 0;
  int rc = ChangeHeader(set->pair->data, set->pair->holdsWriter, [&](DataHeader& h) {
    h.formatStamp = stamp;
    return kOk;
  }, &error);
  return rc == kOk ? Succeed(e) : Fail(e, rc, dataFileNumber, error);
}

// ---------------------------------------------------------------------------
// Records

void SetLockMode(int mode) {
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  if (mode == kLockNone) {
    for (auto& pair : e.pairs) ReleaseRecordLocks(*pair);
    e.lockMode = kLockNone;
  } else if (mode == kLockRead || mode == kLockUpdate) {
    e.lockMode = mode;
  }
}

int GetEqualKey(int indexFileNumber, const void* key, void* fixedPart) {
  SetCall call(SetCall::kIndexFile, indexFileNumber);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  if (!key || !fixedPart) return Fail(e, kBadArgument, indexFileNumber);
  IndexEntry entry{KeyFromBytes(key), {}};
  IndexFile::Result r;
  int rc = ReadIndex(e, *set->pair, indexFileNumber, [&] { return set->pair->index.Find(entry.key, &entry.value); }, &r);
  if (rc != kOk) return rc;
  if (r != IndexFile::Result::kFound) {
    set->hasCurrent = false;
    set->positioned = true;
    set->currentKey = entry.key;
    return TreeResult(e, r, indexFileNumber);
  }
  return Position(e, *set, indexFileNumber, entry, fixedPart);
}

namespace {

// GetFirstKey, GetNextKey and GetLastKey: `find(set, &entry)` looks the entry up
// in the tree; when there is none the position stays where it was.
template <typename Find>
int StepTo(int indexFileNumber, void* fixedPart, bool needsPosition, Find find) {
  SetCall call(SetCall::kIndexFile, indexFileNumber);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  if (!fixedPart) return Fail(e, kBadArgument, indexFileNumber);
  if (needsPosition && !set->positioned) return Fail(e, kNoCurrentRecord, indexFileNumber);
  IndexEntry entry;
  IndexFile::Result r;
  int rc = ReadIndex(e, *set->pair, indexFileNumber, [&] { return find(*set, &entry); }, &r);
  if (rc != kOk) return rc;
  if (r != IndexFile::Result::kFound) {
    set->hasCurrent = false;
    return TreeResult(e, r, indexFileNumber);
  }
  return Position(e, *set, indexFileNumber, entry, fixedPart);
}

}  // namespace

int GetFirstKey(int indexFileNumber, void* fixedPart) {
  return StepTo(indexFileNumber, fixedPart, false, [](OpenSet& set, IndexEntry* entry) {
    return set.pair->index.First(entry);
  });
}

int GetNextKey(int indexFileNumber, void* fixedPart) {
  return StepTo(indexFileNumber, fixedPart, true, [](OpenSet& set, IndexEntry* entry) {
    return set.pair->index.After(set.currentKey, entry);
  });
}

int GetLastKey(int indexFileNumber, void* fixedPart) {
  return StepTo(indexFileNumber, fixedPart, false, [](OpenSet& set, IndexEntry* entry) {
    return set.pair->index.Last(entry);
  });
}

uint32_t GetRecordLength(int dataFileNumber) {
  SetCall call(SetCall::kDataFile, dataFileNumber, SetCall::kCurrentRecord);
  if (call.rc != kOk) return 0;
  Engine& e = call.e;
  OpenSet* set = call.set;
  Succeed(e);
  return set->currentValue.length;
}

int ReadRecord(int dataFileNumber, void* buffer, uint32_t length) {
  SetCall call(SetCall::kDataFile, dataFileNumber, SetCall::kCurrentRecord);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  if (!buffer && length > 0) return Fail(e, kBadArgument, dataFileNumber);
  SharedPair& pair = *set->pair;
  if (e.lockMode != kLockNone) PlaceNotes(pair);
  // The record may have moved since it was found if another process changed it
  // (without locks, or while a read lock was still a note): look it up again a few
  // times. The caller sized its buffer by the length GetRecordLength told, so a
  // copy of another length is never handed out in its place: that answers 42, and
  // the current record becomes the new copy.
  const uint32_t told = set->currentValue.length;
  const uint32_t want = std::min(length, told);
  for (int attempt = 0; attempt < 4; ++attempt) {
    int error = 0;
    int rc = pair.data.ReadImage(uint64_t{set->currentValue.offset32} * kSlotAlign, set->currentValue.length, buffer,
                                 want, &error);
    if (rc == kReadFailed) return Fail(e, rc, dataFileNumber, error);
    if (rc == kOk) {
      uint64_t key;
      if (want < pair.shape.MinImageLength() ||
          (pair.shape.KeyFromImage(static_cast<const uint8_t*>(buffer), want, &key) && key == set->currentKey))
        return Succeed(e);
    }
    LeafValue now{};
    IndexFile::Result r;
    rc = ReadIndex(e, pair, dataFileNumber, [&] { return pair.index.Find(set->currentKey, &now); }, &r);
    if (rc != kOk) return rc;
    if (r == IndexFile::Result::kMissing) {  // removed since
      set->hasCurrent = false;
      return Fail(e, kNoCurrentRecord, dataFileNumber);
    }
    if (r != IndexFile::Result::kFound || now == set->currentValue) break;
    set->currentValue = now;
    if (now.length != told) return Fail(e, kRecordLocked, dataFileNumber);
  }
  return Fail(e, kRecordDamaged, dataFileNumber);
}

int InsertRecord(int dataFileNumber, const void* image, uint32_t length) {
  SetCall call(SetCall::kDataFile, dataFileNumber);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  if (set->readOnly) return Fail(e, kReadOnly, dataFileNumber);
  SharedPair& pair = *set->pair;
  uint64_t key;
  if (!image || length > kMaxImageLength || !pair.shape.KeyFromImage(static_cast<const uint8_t*>(image), length, &key))
    return Fail(e, kBadRecordLength, dataFileNumber);
  if (!LockForChange(e, pair, key)) return Fail(e, kRecordLocked, dataFileNumber);
  Change change(e, pair, dataFileNumber);
  int rc = change.Begin();
  if (rc != kOk) return rc;
  LeafValue existing;
  IndexFile::Result found = pair.index.Find(key, &existing);
  if (found == IndexFile::Result::kDamaged) {
    if ((rc = change.RepairNow()) != kOk) return rc;
    found = pair.index.Find(key, &existing);
  }
  if (found == IndexFile::Result::kFound) return Fail(e, kKeyExists, dataFileNumber);
  if (int err = pair.index.Reserve(ReservePages(pair)); err != 0) return Fail(e, kWriteFailed, dataFileNumber + 1, err);
  LeafValue value;
  rc = WriteNewCopy(e, pair, dataFileNumber, image, length, &value);
  if (rc != kOk) return rc;
  if (!pair.index.Insert(key, value)) {
    // Cannot happen with the pages reserved; the data file holds the record, so
    // a repair brings the index up to date.
    if ((rc = change.RepairNow()) != kOk) return rc;
  } else {
    pair.index.Header()->recordCount += 1;
  }
  set->positioned = set->hasCurrent = true;
  set->currentKey = key;
  set->currentValue = value;
  return Succeed(e);
}

int ReplaceRecord(int dataFileNumber, const void* image, uint32_t length) {
  SetCall call(SetCall::kDataFile, dataFileNumber, SetCall::kCurrentRecord);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  if (set->readOnly) return Fail(e, kReadOnly, dataFileNumber);
  SharedPair& pair = *set->pair;
  uint64_t key;
  if (!image || length > kMaxImageLength || !pair.shape.KeyFromImage(static_cast<const uint8_t*>(image), length, &key))
    return Fail(e, kBadRecordLength, dataFileNumber);
  uint64_t oldKey = set->currentKey;
  if (!LockForChange(e, pair, oldKey) || (key != oldKey && !LockForChange(e, pair, key)))
    return Fail(e, kRecordLocked, dataFileNumber);
  Change change(e, pair, dataFileNumber);
  int rc = change.Begin();
  if (rc != kOk) return rc;
  LeafValue old;
  rc = FindForChange(e, pair, change, dataFileNumber, oldKey, &old);
  if (rc == kKeyNotFound) {
    set->hasCurrent = false;
    return Fail(e, kNoCurrentRecord, dataFileNumber);
  }
  if (rc != kOk) return rc;
  if (key != oldKey) {
    LeafValue other;
    if (pair.index.Find(key, &other) == IndexFile::Result::kFound) return Fail(e, kKeyExists, dataFileNumber);
  }
  if (int err = pair.index.Reserve(ReservePages(pair) * 2); err != 0) return Fail(e, kWriteFailed, dataFileNumber + 1, err);
  LeafValue value;
  rc = WriteNewCopy(e, pair, dataFileNumber, image, length, &value);
  if (rc != kOk) return rc;
  // The new copy is in place (and newer); now the old one goes. If marking it
  // free fails, the newer copy still wins for the same key; under a new key the
  // old one would come back, so the change is undone instead.
  rc = FreeOldCopy(e, pair, dataFileNumber, old);
  if (rc != kOk && key != oldKey) {
    FreeOldCopy(e, pair, dataFileNumber, value);
    return Fail(e, rc, dataFileNumber);
  }
  bool indexed = key == oldKey ? pair.index.Update(key, value) : (pair.index.Erase(oldKey) && pair.index.Insert(key, value));
  if (!indexed && (rc = change.RepairNow()) != kOk) return rc;
  set->positioned = set->hasCurrent = true;
  set->currentKey = key;
  set->currentValue = value;
  return Succeed(e);
}

int RemoveRecord(int dataFileNumber) {
  SetCall call(SetCall::kDataFile, dataFileNumber, SetCall::kCurrentRecord);
  if (call.rc != kOk) return call.rc;
  Engine& e = call.e;
  OpenSet* set = call.set;
  if (set->readOnly) return Fail(e, kReadOnly, dataFileNumber);
  SharedPair& pair = *set->pair;
  uint64_t key = set->currentKey;
  if (!LockForChange(e, pair, key)) return Fail(e, kRecordLocked, dataFileNumber);
  Change change(e, pair, dataFileNumber);
  int rc = change.Begin();
  if (rc != kOk) return rc;
  LeafValue old;
  rc = FindForChange(e, pair, change, dataFileNumber, key, &old);
  if (rc == kKeyNotFound) {
    set->hasCurrent = false;
    return Fail(e, kNoCurrentRecord, dataFileNumber);
  }
  if (rc != kOk) return rc;
  if (int err = pair.index.Reserve(ReservePages(pair)); err != 0) return Fail(e, kWriteFailed, dataFileNumber + 1, err);
  rc = FreeOldCopy(e, pair, dataFileNumber, old);
  if (rc != kOk) return rc;
  if (pair.index.Erase(key)) {
    pair.index.Header()->recordCount -= 1;
  } else if ((rc = change.RepairNow()) != kOk) {
    return rc;
  }
  set->hasCurrent = false;
  return Succeed(e);
}

// ---------------------------------------------------------------------------
// Result codes in words

const char* DescribeResult(int code) {
  switch (code) {
    case kOk: return "success";
    case kKeyExists: return "the key exists already";
    case kFileNotFound: return "a file of the pair does not exist";
    case kCreateDataFailed: return "the data file could not be created";
    case kCreateIndexFailed: return "the index file could not be created";
    case kDataFileExists: return "the data file exists already";
    case kIndexFileExists: return "the index file exists already";
    case kBadFileNumber: return "no open file has that number";
    case kNoCurrentRecord: return "no record is current";
    case kReadFailed: return "a file of the pair could not be read";
    case kWriteFailed: return "a file of the pair could not be written (disk full?)";
    case kBadRecordLength: return "the record is too short for its key or too long to store";
    case kRecordLocked: return "the record is locked by another program";
    case kBadDefinition: return "the file definition is invalid or not supported";
    case kNotOpenForFieldList: return "the field list can be stored only with both file modes 0";
    case kKeyNotFound: return "no such key";
    case kEngineNotStarted: return "the record engine is not started";
    case kBadArgument: return "an argument is out of range";
    case kDataFileDamaged: return "not a data file of a pair, or its header is damaged";
    case kIndexDamaged: return "the index is damaged or out of step with the data file";
    case kRecordDamaged: return "the record is damaged";
    case kFileInUse: return "the pair is in use";
    case kDataFileFull: return "the data file has reached its largest size";
    case kNoDefinition: return "the data file holds no stored definition";
    case kReadOnly: return "the pair is open for reading only";
    default: return "unknown result";
  }
}

// ---------------------------------------------------------------------------
// Test support

void SetPauseHook(PauseHook hook) { g_pauseHook.store(hook); }

}  // namespace qx::engine
