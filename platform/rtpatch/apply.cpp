#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/path.h"
#include "platform/rtpatch/digest.h"
#include "platform/rtpatch/rtpatch.h"
#include "platform/rtpatch/rtpatch_format.h"
#include "platform/rtpatch/staging.h"
#include "platform/rtpatch/tree.h"

namespace qx::rtpatch {

namespace fmt = format;

namespace {

constexpr std::size_t kOutputBufferSize = 1 << 20;
constexpr std::size_t kInputSlice = 1 << 20;        // frame bytes handed to the decoder at once
constexpr std::uint64_t kIdleEvery = 4 << 20;       // callback 21 at least every 4 MiB of work
constexpr std::uint64_t kEntryWork = 64 << 10;      // weight of an entry beside its bytes
constexpr std::size_t kIdleEveryEntries = 4096;     // callback 21 while checking the entries
constexpr unsigned kMaxWorkers = 2;                 // files produced at once
constexpr unsigned kMaxCheckers = 8;                // produced files read back and flushed at once
constexpr const char* kDeferredSuffix = ".rtpnew";
constexpr const char* kRenameList = "Rename.ini";

constexpr std::size_t kDigestChunk = 2 << 20;

// What the segments being decoded may hold at once, over all workers: the
// decoder's buffer (at most the segment's new bytes) and the pages of the
// reference range in the old file. A segment of the largest kind runs alone;
// smaller ones run side by side.
constexpr std::uint64_t kDecodeBudget = fmt::kMaxSegmentSize + fmt::kMaxReferenceSize;

// The patch file, mapped read-only.
class PatchFile_c {
 public:
  DWORD Open(const std::string& path) {
    std::string resolved = fs::ResolvePath(path);
    // Without waiting: a named pipe is refused below instead of blocking here.
    UniqueFd_c fd(::open(resolved.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return errno == ENOENT || errno == ENOTDIR ? kPatchNotFound : kPatchOpenFailed;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kPatchOpenFailed;
    return m_map.Map(fd.get(), static_cast<std::uint64_t>(st.st_size)) == kOk ? kOk : kPatchOpenFailed;
  }
  const unsigned char* data() const { return m_map.data(); }
  std::size_t size() const { return m_map.size(); }
  const MappedFile_c& map() const { return m_map; }

 private:
  MappedFile_c m_map;
};

// Digest64 of [from, to) of a mapping, read in chunks that are released once
// hashed. `between` runs between chunks; when it returns false, so does this.
template <typename Between>
bool DigestMapped(DigestStream_c& digest, const MappedFile_c& map, std::size_t from, std::size_t to,
                  Between between) {
  for (std::size_t at = from; at < to; at += kDigestChunk) {
    const std::size_t end = std::min(to, at + kDigestChunk);
    digest.Update(map.data() + at, end - at);
    map.Release(at, end);
    if (end < to && !between()) return false;
  }
  return true;
}

bool DigestMapped(DigestStream_c& digest, const MappedFile_c& map, std::size_t from, std::size_t to) {
  return DigestMapped(digest, map, from, to, [] { return true; });
}

struct Segment_t {
  fmt::SegmentHeader_t header;
  const unsigned char* frame = nullptr;
};

enum class Action { kNone, kReplace, kDelete };

struct Planned_t {
  fmt::EntryHeader_t header;
  std::string path;         // as the patch names it
  std::string displayName;  // the same with '\' between folders
  std::vector<Segment_t> segments;
  std::vector<std::string> components;  // resolved on disk
  Action action = Action::kNone;
  std::size_t slot = 0;  // the staging folder of its new content
  // Set by the worker that handled the entry, under the applier's mutex.
  bool ready = false;
  DWORD result = kOk;
};

DWORD FromWriteErrno(int err) { return err == ENOSPC || err == EDQUOT ? kDiskFull : kWriteFailed; }

// What one worker thread needs to produce files.
class Decoder_c {
 public:
  Decoder_c() : m_out(kOutputBufferSize) {}
  ~Decoder_c() { ZSTD_freeDCtx(m_dctx); }
  Decoder_c(const Decoder_c&) = delete;
  Decoder_c& operator=(const Decoder_c&) = delete;

  // The decoder, ready for a new frame; null when out of memory.
  ZSTD_DCtx* Get() {
    if (!m_dctx) {
      m_dctx = ZSTD_createDCtx();
      if (!m_dctx) return nullptr;
      ZSTD_DCtx_setParameter(m_dctx, ZSTD_d_windowLogMax, static_cast<int>(fmt::kMaxWindowLog));
    }
    ZSTD_DCtx_reset(m_dctx, ZSTD_reset_session_only);
    return m_dctx;
  }
  // After a segment of `newSize` bytes. A decoder keeps the largest buffer it
  // ever needed (up to the segment's new bytes); a large one is given back at
  // once, so that a worker holds it only while its segment has its share of
  // the decoding budget.
  void Done(std::uint64_t newSize) {
    if (newSize > kOutputBufferSize) {
      ZSTD_freeDCtx(m_dctx);
      m_dctx = nullptr;
    }
  }
  std::vector<unsigned char>& out() { return m_out; }

 private:
  ZSTD_DCtx* m_dctx = nullptr;
  std::vector<unsigned char> m_out;
};

// Files are inspected and produced by worker threads, in patch order, while
// the calling thread makes every callback: it names each file, waits for it
// (reporting progress and idling meanwhile), and reports it done. The workers
// only touch their own entries' files and staged files; a stop flag ends them
// early on a failure or an abort.
class Applier_c {
 public:
  explicit Applier_c(RTPATCH_CALLBACK callback) : m_callback(callback) {}
  ~Applier_c() { StopWorkers(); }

  DWORD Run(const std::string& patchPath, const std::string& folder);

 private:
  // A share of kDecodeBudget, held while one segment is decoded; waits until
  // the share is free (or the work stops: then ok() is false).
  class Reservation_c {
   public:
    Reservation_c(Applier_c& applier, std::uint64_t bytes) : m_applier(applier), m_bytes(bytes) {
      std::unique_lock lock(m_applier.m_mutex);
      m_applier.m_changed.wait(lock, [&] {
        return m_applier.m_stop || m_applier.m_reserved == 0 || m_applier.m_reserved + m_bytes <= kDecodeBudget;
      });
      m_ok = !m_applier.m_stop;
      if (m_ok) m_applier.m_reserved += m_bytes;
    }
    ~Reservation_c() {
      if (!m_ok) return;
      std::lock_guard lock(m_applier.m_mutex);
      m_applier.m_reserved -= m_bytes;
      m_applier.m_changed.notify_all();
    }
    Reservation_c(const Reservation_c&) = delete;
    Reservation_c& operator=(const Reservation_c&) = delete;
    bool ok() const { return m_ok; }

   private:
    Applier_c& m_applier;
    std::uint64_t m_bytes;
    bool m_ok = false;
  };

  // False when the callback asked to abort.
  bool Notify(UINT id, LPVOID parm = nullptr) {
    if (!m_callback) return true;
    return m_callback(id, parm) != nullptr;
  }
  bool ReportProgress();
  bool NotifyIdle(bool a_bWaited);
  DWORD Validate();
  DWORD ValidateEntry(const unsigned char* table, std::size_t tableSize, std::size_t& pos,
                      const unsigned char* payload, std::uint64_t payloadSize, Planned_t& out);
  void Work();
  DWORD WaitFor(Planned_t& p);
  DWORD Prepare(Planned_t& p, std::size_t index, Decoder_c& decoder);
  DWORD Produce(Planned_t& p, std::size_t index, const MappedFile_c& old, mode_t mode, Decoder_c& decoder);
  DWORD Decode(Planned_t& p, const MappedFile_c& old, int outFd, Decoder_c& decoder);
  DWORD DecodeSegment(const Segment_t& s, const MappedFile_c& old, int outFd, Decoder_c& decoder,
                      DigestStream_c& digest);
  DWORD CheckStaged(const Planned_t& p, std::size_t index, const std::atomic<bool>& stop) const;
  DWORD CheckAllStaged();
  DWORD Commit();
  void StopWorkers();
  DWORD Fail(DWORD rc) {
    StopWorkers();
    Rollback();
    return rc;
  }
  void Rollback();

  RTPATCH_CALLBACK m_callback;
  PatchFile_c m_patch;
  Tree_c m_tree;
  Staging_c m_staging;
  std::vector<Planned_t> m_entries;

  std::vector<std::thread> m_workers;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::size_t m_next = 0;             // next entry for a worker (under m_mutex)
  std::uint64_t m_reserved = 0;       // of kDecodeBudget, by the segments being decoded (under m_mutex)
  std::atomic<bool> m_stop{false};
  std::atomic<std::uint64_t> m_workDone{0};

  std::uint64_t m_workTotal = 1;
  std::uint64_t m_idleMark = 0;       // work covered by the idle callbacks made so far
  DWORD m_lastProgress = ~DWORD{0};
};

// Progress (5) when it moved, idle (21) at least every kIdleEvery of work and
// whenever the caller waits. False when the callback aborts.
bool Applier_c::ReportProgress() {
  const std::uint64_t done = std::min(m_workDone.load(), m_workTotal);
  DWORD progress = static_cast<DWORD>(done * kProgressMax / m_workTotal);
  if (progress != m_lastProgress) {
    m_lastProgress = progress;
    if (!Notify(kCallbackProgress, &progress)) return false;
  }
  return true;
}

// Idle (21) once for every kIdleEvery of work since the ones before, so that
// a caller hears from the patch however the work and its waits fall; at
// least once when the caller has waited for a worker.
bool Applier_c::NotifyIdle(bool a_bWaited) {
  std::uint64_t owed = (m_workDone.load() - m_idleMark) / kIdleEvery;
  m_idleMark += owed * kIdleEvery;
  if (a_bWaited && owed == 0) owed = 1;
  for (; owed > 0; --owed) {
    if (!Notify(kCallbackIdle)) return false;
  }
  return true;
}

void Applier_c::Work() {
  Decoder_c decoder;
  for (;;) {
    std::size_t index;
    {
      std::lock_guard lock(m_mutex);
      if (m_stop || m_next >= m_entries.size()) return;
      index = m_next++;
    }
    Planned_t& p = m_entries[index];
    DWORD rc;
    try {
      rc = Prepare(p, index, decoder);
    } catch (const std::bad_alloc&) {
      rc = kNoMemory;
    }
    std::lock_guard lock(m_mutex);
    p.result = rc;
    p.ready = true;
    m_changed.notify_all();
  }
}

DWORD Applier_c::WaitFor(Planned_t& p) {
  std::unique_lock lock(m_mutex);
  while (!p.ready) {
    m_changed.wait_for(lock, std::chrono::milliseconds(50));
    if (p.ready) break;
    lock.unlock();
    const bool go = NotifyIdle(true) && ReportProgress();
    lock.lock();
    if (!go) return kPatchFailed;
  }
  return p.result;
}

void Applier_c::StopWorkers() {
  {
    std::lock_guard lock(m_mutex);
    m_stop = true;
    m_changed.notify_all();  // a worker may wait for its share of the decoding budget
  }
  for (std::thread& t : m_workers) t.join();
  m_workers.clear();
}

DWORD Applier_c::Run(const std::string& patchPath, const std::string& folder) {
  if (DWORD rc = m_patch.Open(patchPath); rc != kOk) return rc;
  if (DWORD rc = Validate(); rc != kOk) {
    if (rc == kCorrupt) Notify(kCallbackInvalidPatch);
    return rc;
  }
  if (DWORD rc = m_tree.Open(folder); rc != kOk) return rc;
  if (!m_staging.Open(m_tree.root())) return kTempFileFailed;

  m_workTotal = 1;
  for (const Planned_t& p : m_entries) m_workTotal += kEntryWork + p.header.newSize;

  DWORD count = static_cast<DWORD>(m_entries.size());
  if (!Notify(kCallbackFileCount, &count) || !ReportProgress()) return kPatchFailed;

  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxWorkers);
  for (unsigned i = 0; i < threads && i < m_entries.size(); ++i) m_workers.emplace_back([this] { Work(); });

  for (Planned_t& p : m_entries) {
    if (!Notify(kCallbackFileName, p.displayName.data())) return Fail(kPatchFailed);
    DWORD rc = WaitFor(p);
    if (rc == kOldFileMissing) Notify(kCallbackMissingFile);
    if (rc != kOk) return Fail(rc);
    m_workDone += kEntryWork + (p.action == Action::kReplace ? 0 : p.header.newSize);
    if (!Notify(kCallbackFileDone)) return Fail(kPatchFailed);
    if (!NotifyIdle(false)) return Fail(kPatchFailed);
    if (!ReportProgress()) return Fail(kPatchFailed);
  }
  StopWorkers();
  if (DWORD rc = Commit(); rc != kOk) return Fail(rc);
  m_staging.Remove();
  DWORD full = kProgressMax;
  if (m_lastProgress != full) Notify(kCallbackProgress, &full);
  return kOk;
}

// Checks the whole container before anything is touched: sizes, checksum,
// every entry, path and segment. Calls the idle callback regularly, so a
// large patch keeps the caller's window alive.
DWORD Applier_c::Validate() {
  const unsigned char* d = m_patch.data();
  const std::size_t size = m_patch.size();
  if (size < fmt::kHeaderSize || std::memcmp(d, fmt::kMagic, sizeof fmt::kMagic) != 0) return kCorrupt;
  if (fmt::Get32(d + fmt::kVersionOffset) != fmt::kFormatVersion) return kIncompatible;
  const std::uint32_t count = fmt::Get32(d + fmt::kEntryCountOffset);
  const std::uint64_t tableSize = fmt::Get64(d + fmt::kTableSizeOffset);
  const std::uint64_t payloadSize = fmt::Get64(d + fmt::kPayloadSizeOffset);
  const std::uint64_t rest = size - fmt::kHeaderSize;
  if (tableSize > rest || payloadSize != rest - tableSize) return kCorrupt;
  if (count > tableSize / fmt::kEntryFixedSize) return kCorrupt;
  if (fmt::Get64(d + 40) != 0) return kCorrupt;

  DigestStream_c sum;
  static const unsigned char kZero[8] = {};
  sum.Update(d, fmt::kChecksumOffset);
  sum.Update(kZero, 8);
  if (!DigestMapped(sum, m_patch.map(), fmt::kChecksumOffset + 8, size, [this] { return Notify(kCallbackIdle); })) {
    return kPatchFailed;
  }
  if (sum.Finish() != fmt::Get64(d + fmt::kChecksumOffset)) return kCorrupt;

  const unsigned char* table = d + fmt::kHeaderSize;
  const unsigned char* payload = table + tableSize;
  std::size_t pos = 0;
  EntryNames_c names;
  m_entries.resize(count);
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    if (i > 0 && i % kIdleEveryEntries == 0 && !Notify(kCallbackIdle)) return kPatchFailed;
    Planned_t& p = m_entries[i];
    if (DWORD rc = ValidateEntry(table, tableSize, pos, payload, payloadSize, p); rc != kOk) return rc;
    if (!names.Add(p.path)) return kCorrupt;
  }
  if (pos != tableSize) return kCorrupt;
  // The table is copied; its pages are not needed any more.
  m_patch.map().Release(fmt::kHeaderSize, fmt::kHeaderSize + tableSize);
  return kOk;
}

DWORD Applier_c::ValidateEntry(const unsigned char* table, std::size_t tableSize, std::size_t& pos,
                               const unsigned char* payload, std::uint64_t payloadSize, Planned_t& p) {
  if (tableSize - pos < fmt::kEntryFixedSize) return kCorrupt;
  p.header = fmt::ReadEntryHeader(table + pos);
  const fmt::EntryHeader_t& h = p.header;
  if (fmt::Get32(table + pos + 60) != 0) return kCorrupt;
  pos += fmt::kEntryFixedSize;
  if (h.pathLength == 0 || h.pathLength > fmt::kMaxPathLength || tableSize - pos < h.pathLength) return kCorrupt;
  p.path.assign(reinterpret_cast<const char*>(table + pos), h.pathLength);
  pos += h.pathLength;
  if (!IsSafeRelativePath(p.path)) return kCorrupt;
  p.displayName = p.path;
  for (char& c : p.displayName) {
    if (c == '/') c = '\\';
  }
  if ((h.flags & ~fmt::kKnownFlags) != 0 || (h.mode & ~07777u) != 0) return kCorrupt;

  switch (h.op) {
    case fmt::kOpDelete:
      if (h.newSize != 0 || h.payloadSize != 0 || h.segmentCount != 0) return kCorrupt;
      return kOk;
    case fmt::kOpAdd:
      if (h.oldSize != 0) return kCorrupt;
      break;
    case fmt::kOpModify:
      break;
    default:
      return kCorrupt;
  }
  if (h.payloadOffset > payloadSize || h.payloadSize > payloadSize - h.payloadOffset) return kCorrupt;
  if (h.segmentCount > h.payloadSize / fmt::kSegmentHeaderSize) return kCorrupt;

  const unsigned char* at = payload + h.payloadOffset;
  std::uint64_t left = h.payloadSize;
  std::uint64_t produced = 0;
  p.segments.resize(h.segmentCount);
  for (Segment_t& s : p.segments) {
    if (left < fmt::kSegmentHeaderSize) return kCorrupt;
    s.header = fmt::ReadSegmentHeader(at);
    at += fmt::kSegmentHeaderSize;
    left -= fmt::kSegmentHeaderSize;
    const fmt::SegmentHeader_t& sh = s.header;
    if (sh.frameSize > left || sh.frameSize == 0) return kCorrupt;
    if (sh.refOffset > h.oldSize || sh.refSize > h.oldSize - sh.refOffset) return kCorrupt;
    if (sh.newSize > h.newSize - produced) return kCorrupt;
    // No larger than the builder makes them: the memory bound rests on it.
    if (sh.newSize > fmt::kMaxSegmentSize || sh.refSize > fmt::kMaxReferenceSize) return kCorrupt;
    produced += sh.newSize;
    s.frame = at;
    // One whole frame that names the segment's size; the decoder refuses a
    // window above the limit when it gets there.
    const std::size_t frameSize = static_cast<std::size_t>(sh.frameSize);
    if (ZSTD_getFrameContentSize(at, frameSize) != sh.newSize) return kCorrupt;
    if (ZSTD_findFrameCompressedSize(at, frameSize) != frameSize) return kCorrupt;
    at += sh.frameSize;
    left -= sh.frameSize;
  }
  if (left != 0 || produced != h.newSize) return kCorrupt;
  // The pages read to check the frames are read again when they are decoded.
  const std::size_t payloadAt = static_cast<std::size_t>(payload - m_patch.data() + h.payloadOffset);
  m_patch.map().Release(payloadAt, payloadAt + static_cast<std::size_t>(h.payloadSize));
  return kOk;
}

// Looks at the entry's file and, when it needs new content, writes and
// verifies that content as a staged file.
DWORD Applier_c::Prepare(Planned_t& p, std::size_t index, Decoder_c& decoder) {
  const fmt::EntryHeader_t& h = p.header;
  const bool adding = h.op == fmt::kOpAdd;
  p.components = m_tree.Resolve(p.path);

  FileState_t state;
  DWORD rc = m_tree.Inspect(p.components, state);
  if (rc != kOk) return adding ? kNewFileOpenFailed : kOldFileOpenFailed;

  // An empty file where a non-empty one is to be added is taken for an add
  // that a power loss cut short (the name made it to disk, the data did not).
  if (adding && state.kind == FileState_t::kRegular && state.size == 0 && h.newSize != 0) {
    state.kind = FileState_t::kMissing;
  }
  MappedFile_c old;
  if (state.kind == FileState_t::kRegular) {
    if (DWORD mrc = old.Map(state.fd.get(), state.size); mrc != kOk) return mrc;
    const bool sizeIsNew = h.op != fmt::kOpDelete && state.size == h.newSize;
    const bool sizeIsOld = !adding && state.size == h.oldSize;
    std::uint64_t digest = 0;
    if (sizeIsNew || sizeIsOld) {
      DigestStream_c stream;
      DigestMapped(stream, old, 0, old.size());
      digest = stream.Finish();
    }
    if (sizeIsNew && digest == h.newDigest) {
      p.action = Action::kNone;
      return kOk;
    }
    if (!(sizeIsOld && digest == h.oldDigest)) return adding ? kNewFileExists : kContentMismatch;
  } else if (state.kind == FileState_t::kOther) {
    return adding ? kNewFileExists : kOldFileOpenFailed;
  } else {  // missing
    if (h.op == fmt::kOpDelete) {
      p.action = Action::kNone;
      return kOk;
    }
    // An empty old file and a missing one are the same old state.
    if (h.op == fmt::kOpModify && h.oldSize != 0) return kOldFileMissing;
  }

  if (h.op == fmt::kOpDelete) {
    p.action = Action::kDelete;
    return kOk;
  }
  // Permission bits only: a patch never makes a file setuid, setgid or sticky,
  // nor does the new content inherit such a bit from the old file.
  const mode_t mode = (h.mode != 0 ? static_cast<mode_t>(h.mode)
                                   : (state.kind == FileState_t::kRegular ? state.mode : 0644)) &
                      0777;
  return Produce(p, index, old, mode, decoder);
}

DWORD Applier_c::Produce(Planned_t& p, std::size_t index, const MappedFile_c& old, mode_t mode,
                         Decoder_c& decoder) {
  UniqueFd_c dir;
  if (DWORD rc = m_tree.OpenParent(p.components, /*create=*/true, dir); rc != kOk) return rc;
  UniqueFd_c out;
  if (DWORD rc = m_staging.Create(dir.get(), index, out, p.slot); rc != kOk) return rc;
  p.action = Action::kReplace;

  DWORD rc = Decode(p, old, out.get(), decoder);
  if (rc != kOk) return rc;
  if (::fchmod(out.get(), mode) != 0) return kWriteFailed;
  // Start writing the file back now, while the next files are produced, so
  // that flushing it before its rename costs little.
  ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  if (::close(out.release()) != 0) return FromWriteErrno(errno);
  return kOk;
}

DWORD Applier_c::Decode(Planned_t& p, const MappedFile_c& old, int outFd, Decoder_c& decoder) {
  DigestStream_c digest;
  std::uint64_t written = 0;
  for (const Segment_t& s : p.segments) {
    Reservation_c share(*this, s.header.newSize + s.header.refSize);
    if (!share.ok()) return kPatchFailed;
    const DWORD rc = DecodeSegment(s, old, outFd, decoder, digest);
    decoder.Done(s.header.newSize);
    if (rc != kOk) return rc;
    written += s.header.newSize;
  }
  if (written != p.header.newSize || digest.Finish() != p.header.newDigest) return kVerifyFailed;
  return kOk;
}

DWORD Applier_c::DecodeSegment(const Segment_t& s, const MappedFile_c& old, int outFd, Decoder_c& decoder,
                               DigestStream_c& digest) {
  ZSTD_DCtx* dctx = decoder.Get();
  if (!dctx) return kNoMemory;
  if (s.header.refSize > 0) {
    if (ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, old.data() + s.header.refOffset,
                                         static_cast<std::size_t>(s.header.refSize))))
      return kPatchFailed;
  }
  const std::size_t frameAt = static_cast<std::size_t>(s.frame - m_patch.data());
  const std::size_t frameSize = static_cast<std::size_t>(s.header.frameSize);
  // The frame is handed over a slice at a time, and the pages read are released.
  ZSTD_inBuffer in{s.frame, std::min(frameSize, kInputSlice), 0};
  std::vector<unsigned char>& buffer = decoder.out();
  std::uint64_t segmentOut = 0;
  for (;;) {
    ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
    std::size_t ret = ZSTD_decompressStream(dctx, &out, &in);
    if (ZSTD_isError(ret)) return ZSTD_getErrorCode(ret) == ZSTD_error_memory_allocation ? kNoMemory : kPatchFailed;
    if (out.pos > 0) {
      segmentOut += out.pos;
      if (segmentOut > s.header.newSize) return kVerifyFailed;
      digest.Update(buffer.data(), out.pos);
      const unsigned char* w = buffer.data();
      std::size_t left = out.pos;
      while (left > 0) {
        ssize_t n = ::write(outFd, w, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          return FromWriteErrno(errno);
        }
        w += n;
        left -= static_cast<std::size_t>(n);
      }
      // Crossing a step of idle work wakes the caller's wait to report it.
      const std::uint64_t before = m_workDone.fetch_add(out.pos);
      if (before / kIdleEvery != (before + out.pos) / kIdleEvery) m_changed.notify_all();
      if (m_stop) return kPatchFailed;
    }
    if (ret == 0) break;  // frame complete
    if (in.pos == in.size) {
      if (in.size < frameSize) {
        m_patch.map().Release(frameAt, frameAt + in.pos);
        in.size = std::min(frameSize, in.size + kInputSlice);
      } else if (out.pos < out.size) {
        return kPatchFailed;  // frame cut short
      }
    }
  }
  if (in.pos != frameSize || segmentOut != s.header.newSize) return kVerifyFailed;
  // Done with this segment's part of the patch and of the old file.
  m_patch.map().Release(frameAt, frameAt + frameSize);
  old.Release(static_cast<std::size_t>(s.header.refOffset),
              static_cast<std::size_t>(s.header.refOffset + s.header.refSize));
  return kOk;
}

// Reads a staged file back: it must still be exactly what the patch names
// (nothing else may have written it since), and it is flushed to the disk.
DWORD Applier_c::CheckStaged(const Planned_t& p, std::size_t index, const std::atomic<bool>& stop) const {
  UniqueFd_c fd = m_staging.OpenStaged(p.slot, index);
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return kVerifyFailed;
  if (static_cast<std::uint64_t>(st.st_size) != p.header.newSize) return kVerifyFailed;
  MappedFile_c map;
  if (map.Map(fd.get(), p.header.newSize) != kOk) return kReadFailed;
  DigestStream_c digest;
  if (!DigestMapped(digest, map, 0, map.size(), [&stop] { return !stop; })) return kPatchFailed;
  if (digest.Finish() != p.header.newDigest) return kVerifyFailed;
  if (::fdatasync(fd.get()) != 0) return FromWriteErrno(errno);
  return kOk;
}

// Checks and flushes every produced file on a few threads at once (flushes
// issued together cost the disk little more than one), while this thread
// calls the idle callback. kOk, the failure of the first file in patch order
// that failed, or kPatchFailed when the callback aborted.
DWORD Applier_c::CheckAllStaged() {
  std::vector<std::size_t> produced;
  for (std::size_t i = 0; i < m_entries.size(); ++i) {
    if (m_entries[i].action == Action::kReplace) produced.push_back(i);
  }
  std::vector<DWORD> results(produced.size(), kOk);
  std::size_t next = 0, running = 0;  // under m_mutex
  std::atomic<bool> stop{false};
  auto check = [&] {
    for (;;) {
      std::size_t k;
      {
        std::lock_guard lock(m_mutex);
        if (stop || next >= produced.size()) break;
        k = next++;
      }
      const DWORD rc = CheckStaged(m_entries[produced[k]], produced[k], stop);
      std::lock_guard lock(m_mutex);
      results[k] = rc;
      if (rc != kOk) stop = true;
    }
    std::lock_guard lock(m_mutex);
    --running;
    m_changed.notify_all();
  };
  std::vector<std::thread> checkers;
  bool aborted = false;
  try {
    for (unsigned i = 0; i < kMaxCheckers && i < produced.size(); ++i) {
      {
        std::lock_guard lock(m_mutex);
        ++running;
      }
      try {
        checkers.emplace_back(check);
      } catch (...) {
        std::lock_guard lock(m_mutex);
        --running;
        if (checkers.empty()) throw;
        break;  // fewer checkers do the same work
      }
    }
    std::unique_lock lock(m_mutex);
    while (running > 0) {
      if (m_changed.wait_for(lock, std::chrono::milliseconds(50), [&] { return running == 0; })) break;
      lock.unlock();
      if (!Notify(kCallbackIdle)) {
        aborted = true;
        stop = true;
      }
      lock.lock();
    }
  } catch (...) {
    stop = true;
    for (std::thread& t : checkers) t.join();
    return kNoMemory;
  }
  for (std::thread& t : checkers) t.join();
  if (aborted) return kPatchFailed;
  for (DWORD rc : results) {
    if (rc != kOk) return rc;
  }
  return kOk;
}

// Checks and flushes every produced file, then moves each into place, removes
// deleted files, lists the deferred ones and flushes the folders whose
// entries changed. Past the first rename the files are new or old one by one,
// and the patch can be applied again to finish.
DWORD Applier_c::Commit() {
  // Every produced file is on the disk before any of them replaces its target:
  // a power loss during the renames leaves each file old or new, never a
  // renamed file whose content was still only in memory.
  if (DWORD rc = CheckAllStaged(); rc != kOk) return rc;

  std::vector<std::string> deferredLines;
  std::vector<std::vector<std::string>> changedFolders;
  DWORD result = kOk;
  for (std::size_t i = 0; i < m_entries.size() && result == kOk; ++i) {
    Planned_t& p = m_entries[i];
    if (p.action == Action::kNone) continue;
    UniqueFd_c dir;
    if (m_tree.OpenParent(p.components, /*create=*/false, dir) != kOk) {
      result = kRenameFailed;
      break;
    }
    changedFolders.emplace_back(p.components.begin(), p.components.end() - 1);
    const std::string& leaf = p.components.back();
    if (p.action == Action::kDelete) {
      if (::unlinkat(dir.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) result = kRenameFailed;
      continue;
    }
    const bool deferred = (p.header.flags & fmt::kFlagDeferred) != 0 && IsBusy(dir.get(), leaf);
    const std::string target = deferred ? leaf + kDeferredSuffix : leaf;
    if (!m_staging.MoveIntoPlace(p.slot, i, dir.get(), target)) {
      result = kRenameFailed;
      break;
    }
    if (deferred) deferredLines.push_back(p.displayName + kDeferredSuffix + "=" + p.displayName);
  }
  if (!deferredLines.empty()) {
    if (!m_tree.AppendRenameList(kRenameList, deferredLines)) {
      if (result == kOk) result = kWriteFailed;
    }
    changedFolders.emplace_back();  // the rename list lies in the root
    for (std::size_t i = 0; i < deferredLines.size(); ++i) Notify(kCallbackDelayed);
  }
  if (!m_tree.FlushFolders(std::move(changedFolders)) && result == kOk) result = kWriteFailed;
  return result;
}

void Applier_c::Rollback() {
  m_staging.Remove();
  m_tree.RemoveCreatedFolders();
}

// Splits a command line the Windows way: blanks separate arguments, '"' quotes.
std::vector<std::string> SplitCommandLine(const char* line) {
  std::vector<std::string> args;
  if (!line) return args;
  const char* c = line;
  while (*c) {
    while (*c == ' ' || *c == '\t') ++c;
    if (!*c) break;
    std::string arg;
    bool quoted = false;
    while (*c && (quoted || (*c != ' ' && *c != '\t'))) {
      if (*c == '"') {
        quoted = !quoted;
      } else {
        arg.push_back(*c);
      }
      ++c;
    }
    args.push_back(arg);
  }
  return args;
}

}  // namespace

const char* DescribeResult(DWORD code) {
  switch (code) {
    case kOk: return "success";
    case kIllegalOption: return "illegal command line";
    case kNoMemory: return "out of memory";
    case kUpdateFolderMissing: return "folder to update does not exist";
    case kUpdateFolderInvalid: return "folder to update is not a folder";
    case kPatchNotFound: return "patch file not found";
    case kPatchOpenFailed: return "patch file cannot be opened";
    case kIncompatible: return "patch file of an unknown format version";
    case kCorrupt: return "patch file is damaged or not a patch";
    case kOldFileMissing: return "file to patch is missing";
    case kNewFileExists: return "file to add exists with other content";
    case kOldFileOpenFailed: return "file to patch cannot be opened";
    case kNewFileOpenFailed: return "folder of a new file cannot be made";
    case kWriteFailed: return "write failed";
    case kReadFailed: return "read failed";
    case kRenameFailed: return "file cannot be renamed or removed";
    case kVerifyFailed: return "produced file does not verify";
    case kDiskFull: return "disk full";
    case kTempFileFailed: return "temporary file cannot be created";
    case kTooManyArguments: return "too many arguments";
    case kContentMismatch: return "file is neither the old nor the new version";
    case kPatchFailed: return "error patching file (or aborted)";
    default: return "unknown result";
  }
}

DWORD ApplyPatch(const std::string& patchPath, const std::string& folder, RTPATCH_CALLBACK callback) {
  try {
    Applier_c applier(callback);
    return applier.Run(patchPath, folder);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
}

DWORD ApplyCommandLine(const char* commandLine, RTPATCH_CALLBACK callback) {
  std::vector<std::string> args;
  try {
    args = SplitCommandLine(commandLine);
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  if (args.empty()) return kIllegalOption;
  for (const std::string& a : args) {
    if (a.empty() || a[0] == '-') return kIllegalOption;
  }
  if (args.size() > 2) return kTooManyArguments;
  return ApplyPatch(args[0], args.size() == 2 ? args[1] : std::string(), callback);
}

}  // namespace qx::rtpatch
