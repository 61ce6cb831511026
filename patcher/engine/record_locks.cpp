// Record locks: notes and byte-range locks on the data file.
#include "patcher/engine/record_locks.h"

#include <cerrno>

namespace qx::engine::detail {

bool SetLock(int fd, short type, int64_t start, int64_t length, bool wait, int* error) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = length;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) return true;
    if (errno == EINTR) continue;
    if (error) *error = errno;
    return false;
  }
}

bool HeldByOther(int fd, short type, int64_t start) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = start;
  lock.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &lock) != 0) return false;
  return lock.l_type != F_UNLCK;
}

// Takes (or strengthens) this process's lock on `key`; false when another process
// holds it.
//
// Update locks are always byte-range locks, so that any process that opens the
// pair later sees them. A read lock only has to keep other processes from
// changing the record while it is held; as long as no other process has the pair
// open it stays a note of our own (sparing two system calls per read), and it
// becomes a byte-range lock once this process sees that another has opened the
// pair (at its next lock or read). Until then the newcomer may change a noted
// record; records are never changed in place, so the copy that positioning found
// stays whole until its slot is reused, and ReadRecord checks that it reads that
// copy (see there).
//
// Places the read locks that are still notes once another process has the pair
// open; true when another process has it open.
bool PlaceNotes(SharedPair& pair) {
  if (Openers(pair.index).load() <= 1) return false;
  if (pair.notesPending) {
    pair.notesPending = false;
    for (auto& held : pair.heldLocks) {
      if (held.placed) continue;
      if (SetLock(pair.data.Descriptor(), held.type, RecordLockByte(held.key), 1, false, nullptr)) {
        held.placed = true;
        pair.locksPlaced = true;
      } else {
        pair.notesPending = true;  // another process holds it: the record cannot be counted on
      }
    }
  }
  return true;
}

bool LockRecord(SharedPair& pair, uint64_t key, short type) {
  const int fd = pair.data.Descriptor();
  const bool others = PlaceNotes(pair);
  // A reader for reading only is not counted among the openers, so it cannot
  // tell from the count whether it is alone: its read locks are always placed.
  const bool place = type == F_WRLCK || others || pair.readOnly;
  for (auto& held : pair.heldLocks) {
    if (held.key != key) continue;
    if (held.type == F_WRLCK || (held.type == type && (held.placed || !place))) return true;
    if (place) {
      if (!SetLock(fd, type, RecordLockByte(key), 1, false, nullptr)) return false;
      held.placed = true;
      pair.locksPlaced = true;
    }
    held.type = type;
    return true;
  }
  if (place) {
    if (!SetLock(fd, type, RecordLockByte(key), 1, false, nullptr)) return false;
    pair.locksPlaced = true;
  }
  pair.heldLocks.push_back({key, type, place});
  if (!place) pair.notesPending = true;
  return true;
}

// Ends a locking session: the record locks and, if a change of the session took
// it, the writer lock (it lies just below the record locks, so one call does).
void ReleaseRecordLocks(SharedPair& pair) {
  if (pair.locksPlaced || pair.holdsWriter)
    SetLock(pair.data.Descriptor(), F_UNLCK, pair.holdsWriter ? kWriterLockByte : kRecordLockBase, 0, false, nullptr);
  pair.heldLocks.clear();
  pair.notesPending = false;
  pair.locksPlaced = false;
  pair.holdsWriter = false;
}

// Under a locking mode a record must be locked before it is used.
bool LockForMode(Engine& e, SharedPair& pair, uint64_t key) {
  if (e.lockMode == kLockRead) return LockRecord(pair, key, F_RDLCK);
  // Reading only, a record needs no more than a read lock (its descriptor
  // could not place an update lock).
  if (e.lockMode == kLockUpdate) return LockRecord(pair, key, pair.readOnly ? F_RDLCK : F_WRLCK);
  return true;
}

// Changes need the update lock whenever locking is on.
bool LockForChange(Engine& e, SharedPair& pair, uint64_t key) {
  if (e.lockMode == kLockNone) return true;
  return LockRecord(pair, key, F_WRLCK);
}

}  // namespace qx::engine::detail
