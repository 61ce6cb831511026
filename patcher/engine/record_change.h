// Changes and reads under the pair's writer lock and change sequence: the
// protocol that lets several processes share one pair. Internal to
// patcher/engine; everything here runs with the engine's mutex held.
//
// A change (Change) takes the writer lock (a byte-range lock other processes
// see), keeps the index's change sequence odd for its whole length and makes
// it even again at its end, and repairs the index first when the last writer
// stopped half-way. A read (ReadIndex) trusts a view of the shared index only
// when the change sequence was even and unchanged around it; it looks again
// after an overlapping change, waits while one is under way, and repairs when
// the writer died or the tree is damaged. Who may write the index at all is
// told at OpenPair (record_engine.cpp).
#pragma once

#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "patcher/engine/record_engine_state.h"
#include "patcher/engine/record_locks.h"
#include "patcher/engine/record_repair.h"

namespace qx::engine::detail {

class Change {
 public:
  Change(Engine& e, SharedPair& pair, int fileNumber) : m_engine(e), m_pair(pair), m_fileNumber(fileNumber) {}
  ~Change() { End(); }

  // Takes the writer lock and marks a change under way; repairs the index first
  // when the last writer stopped in the middle of a change. Under a locking mode
  // the writer lock stays until the session ends (SetLockMode(0)), which saves a
  // call per change; without one it is released at the end of the change.
  int Begin();

  // After a failure that may have left the index out of step with the data file.
  int RepairNow();

  void End();

 private:
  Engine& m_engine;
  SharedPair& m_pair;
  int m_fileNumber;
  bool m_locked = false;
  bool m_open = false;
};

constexpr auto kWriterPatience = std::chrono::seconds(10);

// Runs `lookup` on a consistent view of the index: looks again when a change by
// another process overlapped it, waits while one is under way, and repairs the
// index when the writer died or the tree turns out to be damaged.
template <typename Lookup>
int ReadIndex(Engine& e, SharedPair& pair, int fileNumber, const Lookup& lookup, IndexFile::Result* result) {
  IndexFile& index = pair.index;
  if (pair.holdsWriter) {
    *result = lookup();
    return kOk;
  }
  bool repaired = false;
  auto waitStart = std::chrono::steady_clock::now();
  for (unsigned spins = 0;; ++spins) {
    uint64_t before = ChangeSequence(index).load(std::memory_order_acquire);
    bool sound = (before & 1) == 0 && index.Refresh();
    if (sound) {
      IndexFile::Result r = lookup();
      Pause(PausePoint::kLookedUp);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (ChangeSequence(index).load(std::memory_order_relaxed) == before) {
        if (r != IndexFile::Result::kDamaged) {
          *result = r;
          return kOk;
        }
        // Repairs write: a pair open for reading only is left to its writers.
        if (repaired || pair.readOnly) return Fail(e, kIndexDamaged, fileNumber);
        // A stable view of a damaged tree: rebuild it from the data file.
        Change change(e, pair, fileNumber);
        int rc = change.Begin();
        if (rc == kOk) rc = change.RepairNow();
        if (rc != kOk) return rc;
        repaired = true;
        continue;
      }
    }
    if ((before & 1) == 0 && sound) continue;  // overlapped a change: look again
    // A change is under way in another process (or the mapping lags behind).
    if (spins < 64) {
      sched_yield();
      continue;
    }
    if (!HeldByOther(pair.data.Descriptor(), F_WRLCK, kWriterLockByte)) {
      // Nobody is changing the pair: the last writer stopped half-way. Taking the
      // writer lock repairs it (not for reading only: a writer will).
      if (pair.readOnly) return Fail(e, kIndexDamaged, fileNumber);
      Change change(e, pair, fileNumber);
      int rc = change.Begin();
      if (rc != kOk) return rc;
      change.End();
      spins = 0;
      continue;
    }
    if (std::chrono::steady_clock::now() - waitStart > kWriterPatience) return Fail(e, kRecordLocked, fileNumber);
    ::usleep(200);
  }
}

// Finds a slot for an image of `length` bytes: a free one (the rest of a larger
// one is split off and freed first, so a stop never exposes stale bytes) or room
// at the end of the data file.
int AllocateSlot(Engine& e, SharedPair& pair, int fileNumber, uint32_t length, uint64_t* offset, uint32_t* slotLength,
                 bool* appended);
// Writes a new copy of a record into a fresh slot.
int WriteNewCopy(Engine& e, SharedPair& pair, int fileNumber, const void* image, uint32_t length, LeafValue* value);
// Whether the slot an index entry names holds the record of `key` as the entry
// describes it; checked before the slot is given up, so a damaged index can never
// make the engine free another record's slot.
bool EntryMatchesData(SharedPair& pair, uint64_t key, const LeafValue& value);
// Finds the index entry of `key` for a change and checks it against the data
// file; a mismatch means a damaged index, which is rebuilt first.
int FindForChange(Engine& e, SharedPair& pair, Change& change, int fileNumber, uint64_t key, LeafValue* value);
// Marks an old copy free on disk and in the lists.
int FreeOldCopy(Engine& e, SharedPair& pair, int fileNumber, const LeafValue& value);
// Index pages a change may need, reserved before it starts.
inline uint32_t ReservePages(SharedPair& pair) { return pair.index.Header()->height * 2 + 8; }

}  // namespace qx::engine::detail
