// The change protocol and the slots a change writes.
#include "patcher/engine/record_change.h"

#include <cstring>
#include <vector>

namespace qx::engine::detail {

// Takes the writer lock only when the pair lacks it. With the lock held, an odd change sequence
// can only come from a writer that stopped mid-change. So does an index that cannot be refreshed
// or whose header does not match the data file's salt. Either case is repaired before this change
// starts.
int Change::Begin() {
  int error = 0;
  if (!m_pair.holdsWriter) {
    if (!SetLock(m_pair.data.Descriptor(), F_WRLCK, kWriterLockByte, 1, true, &error))
      return Fail(m_engine, kWriteFailed, m_fileNumber, error);
    m_pair.holdsWriter = true;
  }
  // Set even when the lock was already held, so End can decide from the lock mode whether to
  // release it.
  m_locked = true;
  IndexFile& index = m_pair.index;
  if (!index.Refresh() || !index.HeaderSound(m_pair.data.Header().salt) ||
      (ChangeSequence(index).load() & 1) != 0) {
    int low = 0;
    int rc = Repair(m_pair.data, index, m_pair.shape, false, Progress{}, &low);
    if (rc != kOk) return Fail(m_engine, rc, m_fileNumber, low);
  }
  // Makes the sequence odd for the whole change; ReadIndex retries or waits while it is odd.
  ChangeSequence(index).fetch_add(1);
  // A stop before End leaves the index unclean, so the next opener that is alone with the pair
  // checks and repairs it.
  index.Header()->clean = 0;
  m_open = true;
  Pause(PausePoint::kChanging);
  return kOk;
}

int Change::RepairNow() {
  int low = 0;
  int rc = Repair(m_pair.data, m_pair.index, m_pair.shape, false, Progress{}, &low);
  if (rc != kOk) return Fail(m_engine, rc, m_fileNumber, low);
  // Sets the low bit whatever Repair left, so End's single increment always lands on an even
  // value: 8 becomes 9 and then 10, and 9 stays 9 and then becomes 10.
  ChangeSequence(m_pair.index).fetch_or(1);  // End() makes it even
  return kOk;
}

// Does nothing after the first call, so an explicit End followed by the destructor is harmless.
void Change::End() {
  if (m_open) {
    m_open = false;
    ChangeSequence(m_pair.index).fetch_add(1);
    if (m_pair.data.Header().dataMode & kWriteThrough) m_pair.data.Sync();
    if (m_pair.data.Header().indexMode & kWriteThrough) m_pair.index.Sync();
  }
  if (m_locked) {
    m_locked = false;
    // Under a locking mode the lock and holdsWriter stay until the session ends.
    if (m_engine.lockMode == kLockNone) {
      SetLock(m_pair.data.Descriptor(), F_UNLCK, kWriterLockByte, 1, false, nullptr);
      m_pair.holdsWriter = false;
    }
  }
}

int AllocateSlot(Engine& e, SharedPair& pair, int fileNumber, uint32_t length, uint64_t* offset, uint32_t* slotLength,
                 bool* appended) {
  IndexFile& index = pair.index;
  // Lengths are rounded up to a size class; free lists are kept per class.
  uint32_t sizeClass = ClassCeil(SlotLengthFor(length));
  uint64_t need = ClassSize(sizeClass);
  uint64_t at;
  uint32_t have;
  // A slot is reused only when the data file agrees that it is free; an entry
  // that does not check out is dropped (a rebuild reclaims its space).
  bool found = false;
  while (!found && index.PopFree(sizeClass, &at, &have)) {
    SlotHeader head;
    int error = 0;
    // A list entry whose on-disk head is not free, or whose length differs, is dropped, and the
    // next one is popped.
    found = pair.data.ReadSlotHead(at, &head, nullptr, 0, &error) == kOk && head.tag == kFreeTag &&
            head.slotLength == have;
  }
  if (found) {
    // The tail is split off only when it is at least two alignment units; a smaller surplus stays
    // in the slot and slotLength reports the whole slot.
    if (have - need >= 2 * kSlotAlign) {
      int error = 0;
      int rc = pair.data.WriteFree(at + need, static_cast<uint32_t>(have - need), &error);
      if (rc != kOk || !index.PushFree(at + need, static_cast<uint32_t>(have - need))) {
        // Puts the popped slot back so a failed split loses nothing from the lists.
        index.PushFree(at, have);
        return Fail(e, rc != kOk ? rc : kWriteFailed, fileNumber, error);
      }
      have = static_cast<uint32_t>(need);
    }
    *offset = at;
    *slotLength = have;
    *appended = false;
    return kOk;
  }
  // dataEnd moves only after WriteNewCopy has written the slot.
  at = index.Header()->dataEnd;
  if (at + need > kMaxDataFileSize) return Fail(e, kDataFileFull, fileNumber);
  *offset = at;
  *slotLength = static_cast<uint32_t>(need);
  *appended = true;
  return kOk;
}

int WriteNewCopy(Engine& e, SharedPair& pair, int fileNumber, const void* image, uint32_t length, LeafValue* value) {
  IndexFile& index = pair.index;
  uint64_t offset;
  uint32_t slotLength;
  bool appended;
  int rc = AllocateSlot(e, pair, fileNumber, length, &offset, &slotLength, &appended);
  if (rc != kOk) return rc;
  int error = 0;
  // The sequence number is used up even when the write fails.
  uint64_t sequence = index.Header()->nextSequence++;
  rc = pair.data.WriteRecord(offset, slotLength, sequence, image, length, &error);
  if (rc != kOk) {
    // Leave the slot marked free, so what was partly written never counts.
    int ignored = 0;
    if (pair.data.WriteFree(offset, slotLength, &ignored) == kOk) {
      // A freed appended slot still advances dataEnd, so its space stays listed and reusable.
      if (appended) index.Header()->dataEnd = offset + slotLength;
      index.PushFree(offset, slotLength);
    } else if (!appended) {
      index.PushFree(offset, slotLength);
    }
    return Fail(e, rc, fileNumber, error);
  }
  if (appended) index.Header()->dataEnd = offset + slotLength;
  *value = {static_cast<uint32_t>(offset / kSlotAlign), length, slotLength / kSlotAlign};
  return kOk;
}

bool EntryMatchesData(SharedPair& pair, uint64_t key, const LeafValue& value) {
  SlotHeader head;
  uint8_t prefix[64];
  int error = 0;
  uint32_t prefixLength = std::min<uint32_t>(pair.shape.MinImageLength(), sizeof(prefix));
  if (pair.data.ReadSlotHead(uint64_t{value.offset32} * kSlotAlign, &head, prefix, prefixLength, &error) != kOk)
    return false;
  uint64_t found;
  // The key check needs the whole minimum image inside the 64-byte prefix.
  return head.tag == kLiveTag && head.imageLength == value.length && head.slotLength == value.slot32 * kSlotAlign &&
         prefixLength == pair.shape.MinImageLength() && pair.shape.KeyFromImage(prefix, prefixLength, &found) &&
         found == key;
}

int FindForChange(Engine& e, SharedPair& pair, Change& change, int fileNumber, uint64_t key, LeafValue* value) {
  IndexFile::Result r = pair.index.Find(key, value);
  if (r == IndexFile::Result::kFound && EntryMatchesData(pair, key, *value)) return kOk;
  // A missing key is trusted without repair; only damage or a mismatch leads to a rebuild, and
  // then to one more lookup.
  if (r == IndexFile::Result::kMissing) return kKeyNotFound;
  int rc = change.RepairNow();
  if (rc != kOk) return rc;
  r = pair.index.Find(key, value);
  if (r == IndexFile::Result::kMissing) return kKeyNotFound;
  if (r != IndexFile::Result::kFound || !EntryMatchesData(pair, key, *value)) return Fail(e, kRecordDamaged, fileNumber);
  return kOk;
}

int FreeOldCopy(Engine& e, SharedPair& pair, int fileNumber, const LeafValue& value) {
  int error = 0;
  uint64_t offset = uint64_t{value.offset32} * kSlotAlign;
  uint32_t slotLength = value.slot32 * kSlotAlign;
  // The slot is freed on disk before it joins the list, so a listed slot never still holds a live
  // record.
  int rc = pair.data.WriteFree(offset, slotLength, &error);
  if (rc != kOk) return Fail(e, rc, fileNumber, error);
  pair.index.PushFree(offset, slotLength);
  return kOk;
}

}  // namespace qx::engine::detail
