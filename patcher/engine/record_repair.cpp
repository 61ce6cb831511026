// Repair of a pair from its data file, and the rebuild and check operations.
#include "patcher/engine/record_repair.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "patcher/engine/record_locks.h"

namespace qx::engine {

namespace detail {

// Largest free slot given a single header: 2^30 bytes, small enough for the uint32_t length that
// WriteFree and PushFree take.
constexpr uint64_t kMaxFreeSlot = uint64_t{1} << 30;

// Returns kOk or the first failing step's code, with `*lowLevelError` set by whichever call
// failed; an early failure leaves whatever free headers were already written on disk.
int Repair(DataFile& data, IndexFile& index, const KeyShape& shape, bool exclusive, const Progress& progress,
           int* lowLevelError) {
  bool headerSound = index.IsOpen() && index.Header() && index.MappedPages() >= 1;
  // The sequence is bumped only when it is even: 4 becomes 5, while a 5 left by an earlier
  // unfinished change stays 5, so the value never reads as consistent during the rebuild.
  if (headerSound) {
    auto sequence = ChangeSequence(index);
    if ((sequence.load() & 1) == 0) sequence.fetch_add(1);
  }

  ScanResult scan;
  progress.Event(0, 'm', "Rebuilding data file.");
  // A failed scan returns before anything on disk or in the index is touched.
  int rc = ScanDataFile(data.Descriptor(), shape, scan, [&](uint64_t n) { progress.Count(n, 'd'); }, lowLevelError);
  if (rc != kOk) return rc;

  // Newest copy of each key wins.
  std::vector<ScanLive>& live = scan.live;
  // Sorting by key, then sequence descending, then offset descending puts the copy to keep first
  // in each run of equal keys. Example: key 7 with (seq 3, offset 64) and (seq 5, offset 32) sorts
  // the seq 5 copy first.
  std::sort(live.begin(), live.end(), [](const ScanLive& a, const ScanLive& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.sequence != b.sequence) return a.sequence > b.sequence;
    return a.offset > b.offset;
  });
  std::vector<ScanRegion> freeRegions = scan.free;
  std::vector<IndexEntry> entries;
  entries.reserve(live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    // Later entries of a run are older copies; they are overwritten as free on disk so a later
    // scan cannot bring them back, and their space joins the free regions.
    if (i > 0 && live[i].key == live[i - 1].key) {
      rc = data.WriteFree(live[i].offset, live[i].slotLength, lowLevelError);
      if (rc != kOk) return rc;
      freeRegions.push_back({live[i].offset, live[i].slotLength});
      continue;
    }
    // The index stores offset and slot length in kSlotAlign units; an offset of 8 * kSlotAlign is
    // stored as 8.
    entries.push_back({live[i].key, {static_cast<uint32_t>(live[i].offset / kSlotAlign), live[i].imageLength,
                                     live[i].slotLength / kSlotAlign}});
  }
  // Damaged regions get no header here; they receive one with the other free space in the slot
  // loop below.
  for (const ScanRegion& r : scan.damaged) freeRegions.push_back(r);

  // Join neighbours; a free run at the end goes away with the torn tail.
  std::sort(freeRegions.begin(), freeRegions.end(), [](const ScanRegion& a, const ScanRegion& b) { return a.offset < b.offset; });
  // Only exactly adjacent regions merge: {100, 50} and {150, 30} become {100, 80}, while {100, 50}
  // and {160, 30} stay apart.
  std::vector<ScanRegion> joined;
  for (const ScanRegion& r : freeRegions) {
    if (!joined.empty() && joined.back().offset + joined.back().length == r.offset) {
      joined.back().length += r.length;
    } else {
      joined.push_back(r);
    }
  }
  uint64_t end = scan.end;
  // A last run reaching or passing the scanned end is dropped and the end moves to its start.
  // Example: end 1000 with a run {900, 100} gives end 900.
  if (!joined.empty() && joined.back().offset + joined.back().length >= end) {
    end = joined.back().offset;
    joined.pop_back();
  }
  // The header itself is always kept, even when no live slot remains.
  if (end < kDataHeaderSize) end = kDataHeaderSize;
  if (scan.fileSize > end) {
    // Only the torn tail and free space lie past `end`; a live slot whose padding
    // was never written may end beyond the file, which is fine.
    rc = data.Truncate(end, lowLevelError);
    if (rc != kOk) return rc;
  }
  // Write one header per free slot (at most 1 GiB each).
  std::vector<ScanRegion> slots;
  for (const ScanRegion& r : joined) {
    uint64_t at = r.offset;
    uint64_t left = r.length;
    while (left > 0) {
      uint64_t piece = std::min(left, kMaxFreeSlot);
      // Shrinking the piece by one alignment unit keeps a nonzero remainder big enough for its own
      // header. Example: left = 2^30 + r with 0 < r < kSlotHeaderSize gives a piece of 2^30 -
      // kSlotAlign and a remainder of r + kSlotAlign.
      if (left - piece > 0 && left - piece < kSlotHeaderSize) piece -= kSlotAlign;
      rc = data.WriteFree(at, static_cast<uint32_t>(piece), lowLevelError);
      if (rc != kOk) return rc;
      slots.push_back({at, piece});
      at += piece;
      left -= piece;
    }
  }

  // A fresh index.
  if (!index.IsOpen()) return kIndexDamaged;
  // Reset stamps the index with the data file's salt, the value CheckFileSet later compares
  // through HeaderSound.
  if (int e = index.Reset(data.Header().salt, exclusive); e != 0) {
    *lowLevelError = e;
    return kWriteFailed;
  }
  // Reset may leave the sequence even; it is forced odd until the index is complete.
  ChangeSequence(index).fetch_or(1);
  // Estimated pages: leaves, inner pages, free-list pages and one per class, plus 32 spare to
  // cover the rounding down of integer division. With no entries and no slots this is kClassCount
  // + 32; the cap keeps the value within uint32_t.
  uint64_t pagesNeeded = entries.size() / kLeafCapacity + entries.size() / (kLeafCapacity * kInnerCapacity) +
                         slots.size() / kFreeListCapacity + kClassCount + 32;
  if (int e = index.Reserve(static_cast<uint32_t>(std::min<uint64_t>(pagesNeeded, 0xffffff00u))); e != 0) {
    *lowLevelError = e;
    return kWriteFailed;
  }
  progress.Event(0, 'm', "Rebuilding index file.");
  // Progress for the index is reported as 'i' events before the load, every `step` entries.
  for (size_t i = 0; i < entries.size(); ++i) progress.Count(i + 1, 'i');
  // `entries` is already in ascending key order with one entry per key, from the sort above.
  if (!index.BulkLoad(entries)) return kWriteFailed;
  IndexHeader* h = index.Header();
  h->dataEnd = end;
  // New writes get a sequence above every copy seen, so they outrank any older copy a later scan
  // finds.
  h->nextSequence = scan.maxSequence + 1;
  for (const ScanRegion& r : slots) {
    if (!index.PushFree(r.offset, static_cast<uint32_t>(r.length))) return kWriteFailed;
  }
  // Only an exclusive repair may shrink the file, since no other process can have it mapped.
  if (exclusive) index.TrimFile();
  ChangeSequence(index).fetch_add(1);  // even again: consistent
  return kOk;
}

}  // namespace detail

using namespace detail;

// ---------------------------------------------------------------------------
// Rebuild and check

void SetRebuildCallback(RebuildCallbackProc callback, long step) {
  // Holding the engine mutex keeps the callback and step consistent with what RebuildFileSet reads
  // under the same mutex.
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  e.callback = callback;
  e.step = step;
}

int RebuildFileSet(IFIL& definition) {
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  // Fails unless the engine has been started at least once and not shut down.
  if (e.starts == 0) return Fail(e, kEngineNotStarted, -1);
  KeyShape shape;
  if (shape.Assign(definition) != kOk) return Fail(e, kBadDefinition, -1);
  std::string base = BaseName(definition.dataFileName);
  std::string dataPath = fs::ResolvePath(base + ".dat");
  std::string indexPath = fs::ResolvePath(base + ".idx");
  struct stat st;
  int error = 0;
  int rc = StatPath(dataPath, &st, &error);
  if (rc != kOk) return Fail(e, rc, -1, error);
  // Open pairs are matched by device and inode, so another path to the same file is still refused.
  for (auto& p : e.pairs) {
    if (p->device == st.st_dev && p->inode == st.st_ino) return Fail(e, kFileInUse, -1);
  }
  DataFile data;
  rc = data.Open(dataPath, &error);
  if (rc != kOk) return Fail(e, rc, -1, error);
  // Failing to take the write lock on the open-lock byte means another process has the pair open,
  // reported as kFileInUse.
  if (!SetLock(data.Descriptor(), F_WRLCK, kOpenLockByte, 1, false, &error)) return Fail(e, kFileInUse, -1, error);
  // Rewrite the header too: a damaged primary copy is restored from the backup.
  if ((rc = data.WriteHeader(&error)) != kOk) return Fail(e, rc, -1, error);
  IndexFile index;
  if (int err = index.Open(indexPath, true); err != 0) return Fail(e, kCreateIndexFailed, 1, err);
  // The index is reset before Repair, so Repair never reads a tree left by an earlier run.
  if (int err = index.Reset(data.Header().salt, true); err != 0) return Fail(e, kWriteFailed, 1, err);
  // `exclusive` is true because the open-lock byte is held.
  rc = Repair(data, index, shape, true, Progress{e.callback, e.step}, &error);
  if (rc != kOk) return Fail(e, rc, 0, error);
  // After a successful repair the index is marked as closed cleanly with no openers, which
  // CheckFileSet tests through `clean`.
  index.Header()->openers = 0;
  index.Header()->clean = 1;
  return Succeed(e);
}

int CheckFileSet(const IFIL& definition, CheckReport& report) {
  Engine& e = TheEngine();
  std::lock_guard guard(e.mutex);
  // The report starts empty on each call, so an early failure returns only what was filled in
  // before it.
  report = CheckReport{};
  KeyShape shape;
  if (shape.Assign(definition) != kOk) return Fail(e, kBadDefinition, -1);
  std::string base = BaseName(definition.dataFileName);
  DataFile data;
  int error = 0;
  // Opened read-only: the check never changes either file.
  int rc = data.Open(fs::ResolvePath(base + ".dat"), &error, /*readOnly=*/true);
  if (rc != kOk) return Fail(e, rc, 0, error);
  ScanResult scan;
  rc = ScanDataFile(data.Descriptor(), shape, scan, {}, &error);
  if (rc != kOk) return Fail(e, rc, 0, error);
  report.dataFileSize = scan.fileSize;
  // Same newest-first order as Repair, without the offset tiebreak; only the first entry of each
  // key run counts as live.
  std::sort(scan.live.begin(), scan.live.end(), [](const ScanLive& a, const ScanLive& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.sequence > b.sequence;
  });
  std::vector<IndexEntry> fromData;
  for (size_t i = 0; i < scan.live.size(); ++i) {
    if (i > 0 && scan.live[i].key == scan.live[i - 1].key) {
      ++report.staleCopies;
      continue;
    }
    const ScanLive& l = scan.live[i];
    fromData.push_back({l.key, {static_cast<uint32_t>(l.offset / kSlotAlign), l.imageLength, l.slotLength / kSlotAlign}});
  }
  report.liveRecords = fromData.size();
  report.freeSlots = scan.free.size();
  for (const ScanRegion& r : scan.free) report.freeBytes += r.length;
  report.damagedRegions = scan.damaged.size();
  for (const ScanRegion& r : scan.damaged) {
    report.damagedBytes += r.length;
    char text[96];
    std::snprintf(text, sizeof(text), "damaged data at offset %llu, %llu bytes", static_cast<unsigned long long>(r.offset),
                  static_cast<unsigned long long>(r.length));
    report.problems.push_back(text);
  }
  if (scan.tornTail) {
    // `tornTail` holds the offset where the incomplete record starts. Example: a file size of 5000
    // and a tail at 4800 give 200 bytes.
    report.tornTailBytes = scan.fileSize - scan.tornTail;
    report.problems.push_back("incomplete last record (a stop while it was written)");
  }
  if (report.staleCopies) report.problems.push_back("older copies of records left by a stop");

  IndexFile index;
  // A missing or unreadable index is reported as a problem, yet the call still succeeds with the
  // data-file findings.
  if (int err = index.Open(fs::ResolvePath(base + ".idx"), false, /*readOnly=*/true); err != 0) {
    report.indexMissing = err == ENOENT;
    report.problems.push_back(err == ENOENT ? "index file is missing" : "index file cannot be opened");
    return Succeed(e);
  }
  if (!index.HeaderSound(data.Header().salt)) {
    report.problems.push_back("index header does not belong to this data file");
    return Succeed(e);
  }
  if (index.Header()->clean != 1) report.problems.push_back("index not closed cleanly");
  std::vector<IndexEntry> indexed;
  // CheckTree checks the tree against the data file's size, adds what it finds to `problems` and
  // collects the entries it could read.
  bool treeOk = index.CheckTree(scan.fileSize, &report.problems, &indexed);
  report.indexRead = true;
  report.indexedRecords = indexed.size();
  // The comparison is element by element in order, so both lists must hold the same keys in the
  // same order with equal values.
  report.indexMatches = treeOk && indexed.size() == fromData.size() &&
                        std::equal(indexed.begin(), indexed.end(), fromData.begin(), [](const IndexEntry& a, const IndexEntry& b) {
                          return a.key == b.key && a.value == b.value;
                        });
  if (treeOk && !report.indexMatches) report.problems.push_back("index and data file disagree");
  // What the index knows that no valid copy in the data file backs.
  for (const IndexEntry& entry : indexed) {
    // Binary search is valid because `fromData` is in ascending key order from the sort above.
    auto found = std::lower_bound(fromData.begin(), fromData.end(), entry.key,
                                  [](const IndexEntry& a, uint64_t key) { return a.key < key; });
    if (found == fromData.end() || found->key != entry.key)
      report.lostRecords.push_back({entry.key, uint64_t{entry.value.offset32} * kSlotAlign});
  }
  return Succeed(e);
}

}  // namespace qx::engine
