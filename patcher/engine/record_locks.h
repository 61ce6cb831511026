// Record locks and the pair's lock bytes: byte-range locks on the data file
// (open file description locks, so other processes, the game among them, see
// them). Internal to patcher/engine. Called with the engine's mutex held.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdint>

#include "patcher/engine/record_engine_state.h"

namespace qx::engine::detail {

// Sets (or, with F_UNLCK, clears) a lock on `length` bytes from `start`,
// waiting for it when asked; false (with the errno in `error`) when it is
// held elsewhere or the call fails.
bool SetLock(int fd, short type, int64_t start, int64_t length, bool wait, int* error);
// Whether another open file description holds a conflicting lock on the byte.
bool HeldByOther(int fd, short type, int64_t start);

inline int64_t RecordLockByte(uint64_t key) { return kRecordLockBase + static_cast<int64_t>(key & kRecordLockMask); }
inline std::atomic_ref<uint64_t> Openers(IndexFile& index) { return std::atomic_ref<uint64_t>(index.Header()->openers); }
inline std::atomic_ref<uint64_t> ChangeSequence(IndexFile& index) {
  return std::atomic_ref<uint64_t>(index.Header()->changeSequence);
}

// Places the read locks that are still notes once another process has the
// pair open; true when another process has it open.
bool PlaceNotes(SharedPair& pair);
// Takes (or strengthens) this process's lock on `key`; false when another
// process holds it (notes and placed locks: see record_locks.cpp).
bool LockRecord(SharedPair& pair, uint64_t key, short type);
// Ends a locking session: the record locks and the writer lock if a change
// of the session took it.
void ReleaseRecordLocks(SharedPair& pair);
// Under a locking mode a record must be locked before it is used.
bool LockForMode(Engine& e, SharedPair& pair, uint64_t key);
// Changes need the update lock whenever locking is on.
bool LockForChange(Engine& e, SharedPair& pair, uint64_t key);

}  // namespace qx::engine::detail
