/*
 * Builds rtpatch files from two folder trees, two files or two in-memory blobs, and reads and
 * prints zstd settings text. BuildFolderPatch and BuildFilePatch turn their inputs into a sorted
 * list of Item_t entries and pass it to WritePatch. WritePatch hands the entries to worker
 * threads, each with its own Compressor_c, which maps the old and new files and compresses the new
 * bytes in segments, using a window of the old file as zstd prefix. The calling thread writes each
 * finished payload in item order into a temporary file, then fills in the header and entry table,
 * checksums the whole file, flushes it and renames it into place.
 */
#include "platform/rtpatch/builder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "platform/fs/path.h"
#include "platform/rtpatch/digest.h"
#include "platform/rtpatch/rtpatch.h"
#include "platform/rtpatch/rtpatch_format.h"
#include "platform/rtpatch/tree.h"

namespace qx::rtpatch {

namespace fmt = format;
namespace stdfs = std::filesystem;

namespace {

// Lower bound for the clamp of options.segmentSize in Compressor_c::Run.
constexpr std::uint64_t kMinSegment = 4096;
constexpr std::uint64_t kMaxSegment = fmt::kMaxSegmentSize;
// A segment refers to at most three segments' worth of the old file.
static_assert(3 * kMaxSegment == fmt::kMaxReferenceSize);
// Floor for the window log, so a tiny segment still gets at least zstd's smallest window of 2^10
// bytes.
constexpr unsigned kMinWindowLog = 10;

// One patch entry as it moves through the build. BuildFolderPatch or BuildFilePatch sets path,
// file names, op, flags and mode. Compressor_c::Run sets the sizes, digests, segment count and
// payload. WritePatch sets payloadOffset and pathLength. A worker sets error and done, and done is
// only written under WritePatch's mutex.
struct Item_t {
  std::string path;     // entry path, '/' separated
  std::string oldFile;  // "" when added
  std::string newFile;  // "" when deleted
  fmt::EntryHeader_t header;
  std::vector<unsigned char> payload;
  std::string error;
  bool done = false;
};

// Smallest log with 2^log >= v: CeilLog2(5) is 3, CeilLog2(2^27) is 27, and CeilLog2(0) and
// CeilLog2(1) are both 0.
unsigned CeilLog2(std::uint64_t v) {
  unsigned log = 0;
  while ((std::uint64_t{1} << log) < v) ++log;
  return log;
}

// Read-only mapping of a whole file, together with its permission bits.
class Mapped_c {
 public:
  bool Open(const std::string& path, std::string* error) {
    // An empty path means "no such file" and succeeds with nothing mapped, so an added entry's old
    // side has size 0.
    if (path.empty()) return true;
    UniqueFd_c fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0) {
      *error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
    // Keeps the permission, setuid, setgid and sticky bits, dropping the file type.
    m_mode = st.st_mode & 07777;
    if (m_map.Map(fd.get(), static_cast<std::uint64_t>(st.st_size)) != kOk) {
      *error = "cannot read " + path;
      return false;
    }
    return true;
  }
  const unsigned char* data() const { return m_map.data(); }
  std::size_t size() const { return m_map.size(); }
  std::uint32_t mode() const { return m_mode; }

 private:
  MappedFile_c m_map;
  std::uint32_t m_mode = 0;
};

// One zstd compression context per worker thread, reused for every segment of every item that
// thread takes.
class Compressor_c {
 public:
  // `bytesDone` counts the new bytes compressed, segment by segment.
  Compressor_c(const BuildOptions_t& options, std::atomic<std::uint64_t>& bytesDone)
      : m_options(options), m_bytesDone(bytesDone), m_cctx(ZSTD_createCCtx()) {}
  ~Compressor_c() { ZSTD_freeCCtx(m_cctx); }
  Compressor_c(const Compressor_c&) = delete;
  Compressor_c& operator=(const Compressor_c&) = delete;

  // Fills the item's header fields and payload from its old and new files.
  bool Run(Item_t& item);

 private:
  bool Segment(const unsigned char* ref, std::size_t refSize, std::uint64_t refOffset, const unsigned char* src,
               std::size_t srcSize, std::vector<unsigned char>& out, std::string* error);

  const BuildOptions_t& m_options;
  std::atomic<std::uint64_t>& m_bytesDone;
  ZSTD_CCtx* m_cctx;
};

bool Compressor_c::Segment(const unsigned char* ref, std::size_t refSize, std::uint64_t refOffset,
                           const unsigned char* src, std::size_t srcSize, std::vector<unsigned char>& out,
                           std::string* error) {
  // ZSTD_createCCtx can return null, and that failure is reported here, at the first segment.
  if (!m_cctx) {
    *error = "out of memory";
    return false;
  }
  // Clears the previous segment's parameters and prefix, since tuned and untuned segments share
  // this context.
  ZSTD_CCtx_reset(m_cctx, ZSTD_reset_session_and_parameters);
  // The window must span the reference prefix plus the new bytes. For example, 96 MiB of reference
  // and 32 MiB of new bytes give 2^27 bytes, so windowLog is 27.
  unsigned windowLog = std::max<unsigned>(CeilLog2(refSize + srcSize), kMinWindowLog);
  // The settings by the reference's size (BuildOptions_t): a reference the
  // tuned tables cannot index whole gets the level's own parameters.
  const bool large = m_options.largeReference > 0 && refSize > m_options.largeReference;
  // With both bounds at their default of 8 MiB, a 5 MiB reference is tuned at level 16, and a 20
  // MiB one is large, at largeLevel 3.
  const bool tuned = !large && (m_options.tunedReference == 0 || refSize <= m_options.tunedReference);
  // All tuning fields are zero, so each one is left to the level, and the default longDistance
  // keeps long-distance matching on for untuned segments.
  static const ZstdTuning_t kLevelOnly;
  const ZstdTuning_t& t = tuned ? m_options.tuning : kLevelOnly;
  ZSTD_CCtx_setParameter(m_cctx, ZSTD_c_compressionLevel, large ? m_options.largeLevel : m_options.level);
  ZSTD_CCtx_setParameter(m_cctx, ZSTD_c_windowLog, static_cast<int>(windowLog));
  const std::pair<ZSTD_cParameter, int> parameters[] = {
      {ZSTD_c_strategy, t.strategy},           {ZSTD_c_hashLog, t.hashLog},
      {ZSTD_c_chainLog, t.chainLog},           {ZSTD_c_searchLog, t.searchLog},
      {ZSTD_c_minMatch, t.minMatch},           {ZSTD_c_targetLength, t.targetLength},
      {ZSTD_c_ldmHashLog, t.ldmHashLog},       {ZSTD_c_ldmMinMatch, t.ldmMinMatch},
      {ZSTD_c_ldmBucketSizeLog, t.ldmBucketSizeLog},
      {ZSTD_c_ldmHashRateLog, std::min<int>(t.ldmHashRateLog, static_cast<int>(windowLog) - 6)},
  };
  for (const auto& [parameter, value] : parameters) {
    // Zero or negative means leave the parameter to the level.
    if (value > 0) ZSTD_CCtx_setParameter(m_cctx, parameter, value);
  }
  ZSTD_CCtx_setParameter(m_cctx, ZSTD_c_enableLongDistanceMatching, t.longDistance ? 1 : 0);
  ZSTD_CCtx_setParameter(m_cctx, ZSTD_c_checksumFlag, 0);
  // Together with the pledged size, this records the segment's length in the frame header.
  ZSTD_CCtx_setParameter(m_cctx, ZSTD_c_contentSizeFlag, 1);
  ZSTD_CCtx_setPledgedSrcSize(m_cctx, srcSize);
  // A referenced prefix applies to one frame only, so it is set again for every segment.
  if (refSize > 0) ZSTD_CCtx_refPrefix(m_cctx, ref, refSize);

  std::size_t bound = ZSTD_compressBound(srcSize);
  std::size_t at = out.size();
  // Reserves the segment header slot plus zstd's worst-case size, compresses after the slot, then
  // writes the header and trims to the real size.
  out.resize(at + fmt::kSegmentHeaderSize + bound);
  std::size_t n = ZSTD_compress2(m_cctx, out.data() + at + fmt::kSegmentHeaderSize, bound, src, srcSize);
  if (ZSTD_isError(n)) {
    *error = std::string("compression failed: ") + ZSTD_getErrorName(n);
    return false;
  }
  fmt::WriteSegmentHeader(out.data() + at, fmt::SegmentHeader_t{refOffset, refSize, srcSize, n});
  out.resize(at + fmt::kSegmentHeaderSize + n);
  return true;
}

bool Compressor_c::Run(Item_t& item) {
  Mapped_c oldMap, newMap;
  // An empty oldFile or newFile maps nothing, so an added entry gets oldSize 0 and a deleted one
  // gets no new side.
  if (!oldMap.Open(item.oldFile, &item.error) || !newMap.Open(item.newFile, &item.error)) return false;
  fmt::EntryHeader_t& h = item.header;
  h.oldSize = oldMap.size();
  h.oldDigest = Digest64(oldMap.data(), oldMap.size());
  // A delete entry carries only the old size and digest, with no segments or payload.
  if (item.newFile.empty()) {
    h.op = fmt::kOpDelete;
    return true;
  }
  h.newSize = newMap.size();
  h.newDigest = Digest64(newMap.data(), newMap.size());

  // Clamped to 4 KiB .. kMaxSegment, so the three-segment reference fits fmt::kMaxReferenceSize.
  const std::uint64_t segment = std::clamp(m_options.segmentSize, kMinSegment, kMaxSegment);
  const std::uint64_t oldSize = h.oldSize, newSize = h.newSize;
  // An empty new file runs no iterations and yields zero segments and an empty payload.
  for (std::uint64_t start = 0; start < newSize; start += segment) {
    const std::uint64_t length = std::min(segment, newSize - start);
    // The old bytes around the same relative position, one segment either side.
    std::uint64_t refBegin = 0, refEnd = oldSize;
    // When the old file is at most three segments long, the whole old file is the reference.
    if (oldSize > 3 * segment) {
      // Maps the new position proportionally into the old file. long double avoids the 64-bit
      // overflow of start * oldSize.
      const std::uint64_t centre = newSize ? static_cast<std::uint64_t>(
                                                 static_cast<long double>(start) * oldSize / newSize)
                                           : 0;
      refBegin = centre > segment ? centre - segment : 0;
      refEnd = std::min(oldSize, refBegin + 3 * segment);
      // Shifts the window back when it hits the old file's end, so it always spans exactly three
      // segments. Because oldSize > 3 * segment, refEnd is at least 3 * segment and this cannot
      // underflow. For example, with 8 MiB segments, oldSize 100 MiB and newSize 50 MiB, start 48
      // MiB gives centre 96, refEnd 100 and refBegin 76.
      refBegin = refEnd - 3 * segment;
    }
    if (!Segment(oldMap.data() + refBegin, refEnd - refBegin, refBegin, newMap.data() + start, length, item.payload,
                 &item.error))
      return false;
    ++h.segmentCount;
    // Feeds the progress bar's bytesDone, which is read from the writing thread.
    m_bytesDone += length;
  }
  h.payloadSize = item.payload.size();
  return true;
}

// Fills `files` with case-folded key -> relative '/' path for every regular file under root.
// Folders themselves are not listed, so an empty folder leaves no trace.
bool ListTree(const std::string& root, std::map<std::string, std::string>& files, std::string* error) {
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, ec), end;
  if (ec) {
    *error = "cannot read folder " + root + ": " + ec.message();
    return false;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      *error = "cannot read folder " + root + ": " + ec.message();
      return false;
    }
    const stdfs::directory_entry& entry = *it;
    if (entry.is_symlink()) {
      *error = "symbolic link not supported in a patch tree: " + entry.path().string();
      return false;
    }
    if (entry.is_directory()) continue;
    if (!entry.is_regular_file()) {
      *error = "not a plain file: " + entry.path().string();
      return false;
    }
    std::string rel = entry.path().lexically_relative(root).generic_string();
    if (!IsSafeRelativePath(rel)) {
      *error = "file name not allowed in a patch: " + rel;
      return false;
    }
    // The key is the case-folded name, so "A.txt" and "a.txt" in one tree collide and the build
    // fails.
    auto [pos, fresh] = files.emplace(FoldedName(rel), rel);
    if (!fresh) {
      *error = "names differ only in letter case: " + pos->second + " and " + rel;
      return false;
    }
  }
  return true;
}

// pwrite may write fewer bytes than asked or be interrupted, so this loops until every byte is
// written or a real error occurs.
bool WriteAt(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n, size -= static_cast<std::size_t>(n), offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Compresses the items on worker threads and writes the patch file in item order.
bool WritePatch(std::vector<Item_t>& items, const std::string& patchPath, const BuildOptions_t& options,
                BuildStats_t* stats, std::string* error) {
  // The patch goes to target + ".tmp" first and only replaces target after a full write and flush.
  const std::string target = fs::ResolvePath(patchPath);
  const std::string temp = target + ".tmp";
  UniqueFd_c fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    *error = "cannot create " + temp + ": " + std::strerror(errno);
    return false;
  }

  std::uint64_t tableSize = 0;
  // The table's size depends only on the paths, so the payload's start is known before any payload
  // exists and can be written at its final offset.
  for (const Item_t& item : items) tableSize += fmt::kEntryFixedSize + item.path.size();

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next = 0, written = 0;
  // Worker threads are limited to 1..64 whatever options.threads holds.
  const unsigned threadCount = static_cast<unsigned>(std::clamp(options.threads, 1, 64));
  std::atomic<std::uint64_t> bytesDone{0};
  BuildProgress_t progress;
  progress.filesTotal = static_cast<unsigned>(items.size());
  for (const Item_t& item : items) {
    struct stat st;
    // The byte total comes from stat ahead of mapping, so report clamps bytesDone to it in case
    // files change in between.
    if (!item.newFile.empty() && ::stat(item.newFile.c_str(), &st) == 0) progress.bytesTotal += st.st_size;
  }
  auto lastReport = std::chrono::steady_clock::now();
  // Runs only on the calling thread. It throttles to one call per 100 ms unless `always` is set.
  auto report = [&](bool always) {
    if (!options.progress) return;
    const auto now = std::chrono::steady_clock::now();
    if (!always && now - lastReport < std::chrono::milliseconds(100)) return;
    lastReport = now;
    progress.filesDone = static_cast<unsigned>(written);
    progress.bytesDone = std::min(bytesDone.load(), progress.bytesTotal);
    options.progress(progress);
  };
  auto work = [&] {
    Compressor_c compressor(options, bytesDone);
    for (;;) {
      std::size_t index;
      {
        std::unique_lock lock(mutex);
        // Stay at most two items per thread ahead of the writer, so memory stays bounded.
        changed.wait(lock, [&] { return next >= items.size() || next < written + 2 * threadCount; });
        if (next >= items.size()) return;
        index = next++;
      }
      Item_t& item = items[index];
      bool ok = compressor.Run(item);
      // Every failed item carries a message, so the writer can tell failure from success by error
      // alone.
      if (!ok && item.error.empty()) item.error = "cannot build the entry for " + item.path;
      std::lock_guard lock(mutex);
      item.done = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < threadCount; ++i) workers.emplace_back(work);

  bool ok = true;
  std::uint64_t payloadSize = 0;
  const std::uint64_t payloadStart = fmt::kHeaderSize + tableSize;
  // Items are consumed strictly in order, so payload offsets follow the sorted path order whatever
  // order the workers finish in.
  for (Item_t& item : items) {
    for (;;) {
      {
        std::unique_lock lock(mutex);
        // The 100 ms timeout lets progress be reported while one large item is still being
        // compressed.
        if (changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return item.done; })) break;
      }
      report(false);  // a large file takes a while
    }
    if (ok && !item.error.empty()) {
      *error = item.error;
      ok = false;
    }
    if (ok) {
      item.header.payloadOffset = payloadSize;
      if (!WriteAt(fd.get(), item.payload.data(), item.payload.size(), payloadStart + payloadSize)) {
        *error = "cannot write " + temp + ": " + std::strerror(errno);
        ok = false;
      }
      payloadSize += item.payload.size();
    }
    // Frees the payload as soon as it is on disk, which bounds memory together with the workers'
    // wait condition.
    std::vector<unsigned char>().swap(item.payload);
    {
      std::lock_guard lock(mutex);
      ++written;
      // Pushing next to the end makes every waiting worker return, while items already being
      // compressed still finish before the join.
      if (!ok) next = items.size();  // stop the workers
      changed.notify_all();
    }
    if (!ok) break;
    report(false);
  }
  for (std::thread& t : workers) t.join();
  if (ok) report(true);

  if (ok) {
    // Value-initialised, so the checksum field still holds zeros when the header is hashed below.
    std::vector<unsigned char> head(fmt::kHeaderSize + tableSize);
    std::memcpy(head.data(), fmt::kMagic, sizeof fmt::kMagic);
    fmt::Put32(head.data() + fmt::kVersionOffset, fmt::kFormatVersion);
    fmt::Put32(head.data() + fmt::kEntryCountOffset, static_cast<std::uint32_t>(items.size()));
    fmt::Put64(head.data() + fmt::kTableSizeOffset, tableSize);
    fmt::Put64(head.data() + fmt::kPayloadSizeOffset, payloadSize);
    std::size_t at = fmt::kHeaderSize;
    for (Item_t& item : items) {
      // Written here, once the path is known to be final.
      item.header.pathLength = static_cast<std::uint16_t>(item.path.size());
      fmt::WriteEntryHeader(head.data() + at, item.header);
      std::memcpy(head.data() + at + fmt::kEntryFixedSize, item.path.data(), item.path.size());
      at += fmt::kEntryFixedSize + item.path.size();
      if (stats) {
        stats->added += item.header.op == fmt::kOpAdd;
        stats->modified += item.header.op == fmt::kOpModify;
        stats->deleted += item.header.op == fmt::kOpDelete;
        stats->newBytes += item.header.newSize;
      }
    }
    // The checksum covers everything but its own field: the header and table
    // from memory, the payload read back.
    DigestStream_c sum;
    sum.Update(head.data(), head.size());
    // Reads the payload back in 1 MiB pieces, so the checksum covers what is on disk without
    // holding the whole payload in memory.
    std::vector<unsigned char> buffer(1 << 20);
    for (std::uint64_t off = 0; ok && off < payloadSize;) {
      ssize_t n = ::pread(fd.get(), buffer.data(), std::min<std::uint64_t>(buffer.size(), payloadSize - off),
                          static_cast<off_t>(payloadStart + off));
      // A zero-length read before payloadSize bytes counts as a failure, as does any error other
      // than EINTR.
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        *error = "cannot read back " + temp;
        ok = false;
        break;
      }
      sum.Update(buffer.data(), static_cast<std::size_t>(n));
      off += static_cast<std::uint64_t>(n);
    }
    fmt::Put64(head.data() + fmt::kChecksumOffset, sum.Finish());
    // The header goes last, at offset 0, and fsync runs before the rename so the new name never
    // points at unflushed contents.
    if (ok && (!WriteAt(fd.get(), head.data(), head.size(), 0) || ::fsync(fd.get()) != 0)) {
      *error = "cannot write " + temp + ": " + std::strerror(errno);
      ok = false;
    }
    if (stats) stats->patchSize = head.size() + payloadSize;
  }
  // Closes the file before the rename. On any failure the temporary file is removed and target is
  // left as it was.
  fd.reset();
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    *error = "cannot rename " + temp + " to " + target + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Any open failure counts as different, so the file still gets a modify entry and
// Compressor_c::Run reports the real error.
bool SameContent(const std::string& a, const std::string& b) {
  Mapped_c ma, mb;
  std::string ignored;
  if (!ma.Open(a, &ignored) || !mb.Open(b, &ignored)) return false;
  // The size-0 case skips memcmp on mappings that may hold no data.
  return ma.size() == mb.size() && (ma.size() == 0 || std::memcmp(ma.data(), mb.data(), ma.size()) == 0);
}

// Each deferred path is converted to '/' form and compared by fs::NamesEqual with the entry's
// path.
bool IsDeferred(const BuildOptions_t& options, const std::string& path) {
  for (const std::string& d : options.deferred) {
    if (fs::NamesEqual(fs::ToSlashes(d), path)) return true;
  }
  return false;
}

}  // namespace

bool BuildFolderPatch(const std::string& oldFolder, const std::string& newFolder, const std::string& patchPath,
                      const BuildOptions_t& options, BuildStats_t* stats, std::string* error) {
  std::string ignored;
  // Callers may pass null for error; messages then go to a local string.
  if (!error) error = &ignored;
  if (stats) *stats = BuildStats_t{};
  const std::string oldRoot = fs::ResolvePath(oldFolder), newRoot = fs::ResolvePath(newFolder);
  if (!IsFolder(oldRoot) || !IsFolder(newRoot)) {
    *error = "not a folder: " + (IsFolder(oldRoot) ? newFolder : oldFolder);
    return false;
  }
  std::map<std::string, std::string> oldFiles, newFiles;
  if (!ListTree(oldRoot, oldFiles, error) || !ListTree(newRoot, newFiles, error)) return false;

  std::vector<Item_t> items;
  // Matched by case-folded key, so a file whose name changed only in letter case becomes a modify
  // entry under the new tree's spelling.
  for (const auto& [key, rel] : newFiles) {
    Item_t item;
    item.path = rel;
    item.newFile = newRoot + "/" + rel;
    auto old = oldFiles.find(key);
    if (old != oldFiles.end()) {
      item.oldFile = oldRoot + "/" + old->second;
      if (SameContent(item.oldFile, item.newFile)) {
        if (stats) ++stats->unchanged;
        continue;
      }
    }
    item.header.op = old != oldFiles.end() ? fmt::kOpModify : fmt::kOpAdd;
    item.header.flags = IsDeferred(options, rel) ? fmt::kFlagDeferred : 0;
    struct stat st;
    // Only the permission bits are stored; if stat fails, mode keeps its header default.
    if (::stat(item.newFile.c_str(), &st) == 0) item.header.mode = st.st_mode & 0777;
    items.push_back(std::move(item));
  }
  for (const auto& [key, rel] : oldFiles) {
    if (newFiles.count(key)) continue;
    Item_t item;
    item.path = rel;
    item.oldFile = oldRoot + "/" + rel;
    item.header.op = fmt::kOpDelete;
    items.push_back(std::move(item));
  }
  // Sorted by the exact path bytes, merging the added or modified entries and the deleted ones
  // into one order for the table and payload.
  std::sort(items.begin(), items.end(), [](const Item_t& a, const Item_t& b) { return a.path < b.path; });
  // A file that becomes a folder, or a folder a file, cannot be applied whole.
  EntryNames_c names;
  for (const Item_t& item : items) {
    // For example, an old file "data" that is deleted next to a new "data/x.pak" stops the build
    // here.
    if (!names.Add(item.path)) {
      *error = "a file and a folder of the same name: " + item.path;
      return false;
    }
  }
  return WritePatch(items, patchPath, options, stats, error);
}

bool BuildFilePatch(const std::string& oldFile, const std::string& newFile, const std::string& patchPath,
                    const BuildOptions_t& options, BuildStats_t* stats, std::string* error,
                    const std::string& entryName) {
  std::string ignored;
  if (!error) error = &ignored;
  if (stats) *stats = BuildStats_t{};
  // Backslashes become '/', so the name is checked and stored in the same form as folder entries.
  const std::string entry = fs::ToSlashes(entryName);
  if (!IsSafeRelativePath(entry)) {
    *error = "entry name not allowed in a patch: " + entryName;
    return false;
  }
  Item_t item;
  item.path = entry;
  item.newFile = fs::ResolvePath(newFile);
  struct stat st;
  if (::stat(item.newFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "not a file: " + newFile;
    return false;
  }
  const std::string old = fs::ResolvePath(oldFile);
  // A missing old file, like an empty oldFile, leaves oldFile empty, so every segment is
  // compressed with no reference.
  if (!oldFile.empty() && ::stat(old.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      *error = "not a file: " + oldFile;
      return false;
    }
    item.oldFile = old;
  }
  // Always a modify entry, even without old content, as the applier expects for single-file
  // patches.
  item.header.op = fmt::kOpModify;
  item.header.flags = IsDeferred(options, entry) ? fmt::kFlagDeferred : 0;
  std::vector<Item_t> items;
  items.push_back(std::move(item));
  return WritePatch(items, patchPath, options, stats, error);
}

bool BuildBlobPatch(std::string_view oldBlob, std::string_view newBlob, std::string& patch,
                    const BuildOptions_t& options, std::string* error, const std::string& entryName) {
  std::string ignored;
  if (!error) error = &ignored;
  // mkdtemp replaces the trailing XXXXXX in place, which needs the writable buffer
  // std::string::data() gives.
  std::string folder = (stdfs::temp_directory_path() / "qxrtpatch-XXXXXX").string();
  if (!::mkdtemp(folder.data())) {
    *error = std::string("cannot make a temporary folder: ") + std::strerror(errno);
    return false;
  }
  auto write = [&](const std::string& path, std::string_view bytes) {
    // O_EXCL inside the fresh folder makes each of the three names a new file.
    UniqueFd_c fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    return fd && WriteAt(fd.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
  };
  const std::string oldFile = folder + "/old", newFile = folder + "/new", patchFile = folder + "/patch";
  // An empty old blob is not written, so BuildFilePatch gets an empty old name and builds with no
  // old content.
  bool ok = (oldBlob.empty() || write(oldFile, oldBlob)) && write(newFile, newBlob);
  if (!ok) *error = "cannot write into " + folder;
  ok = ok && BuildFilePatch(oldBlob.empty() ? std::string() : oldFile, newFile, patchFile, options, nullptr, error,
                            entryName);
  if (ok) {
    Mapped_c map;
    ok = map.Open(patchFile, error);
    if (ok) patch.assign(reinterpret_cast<const char*>(map.data()), map.size());
  }
  std::error_code ec;
  // Removes the temporary folder on success and on failure alike; an error here is ignored.
  stdfs::remove_all(folder, ec);
  return ok;
}

namespace {

// Index i names strategy value i + 1, matching the strategy range 1..9 below.
constexpr const char* kStrategies[] = {"fast", "dfast", "greedy", "lazy", "lazy2", "btlazy2", "btopt", "btultra",
                                       "btultra2"};

struct TuningField_t {
  const char* name;
  int ZstdTuning_t::*field;
  int low, high;
};
// Shared by the parser and the printer: each setting's name, the ZstdTuning_t member it sets, and
// its accepted range. longDistance is a bool and is handled as "ldm" outside this table.
constexpr TuningField_t kTuningFields[] = {
    {"strategy", &ZstdTuning_t::strategy, 1, 9},
    {"hashLog", &ZstdTuning_t::hashLog, 6, 30},
    {"chainLog", &ZstdTuning_t::chainLog, 6, 30},
    {"searchLog", &ZstdTuning_t::searchLog, 1, 30},
    {"minMatch", &ZstdTuning_t::minMatch, 3, 7},
    {"targetLength", &ZstdTuning_t::targetLength, 0, 131072},
    {"ldmHashLog", &ZstdTuning_t::ldmHashLog, 6, 30},
    {"ldmMinMatch", &ZstdTuning_t::ldmMinMatch, 4, 4096},
    {"ldmBucketSizeLog", &ZstdTuning_t::ldmBucketSizeLog, 1, 8},
    {"ldmHashRateLog", &ZstdTuning_t::ldmHashRateLog, 0, 25},
};

bool ReadWhole(const std::string& text, int low, int high, int& value) {
  // Only plain digits are accepted, with no sign. At most nine digits keep std::stoi below
  // INT_MAX. value is written even when it is out of range, but callers pass copies.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoi(text);
  return value >= low && value <= high;
}

}  // namespace

bool ParseZstdSettings(const std::string& text, int& level, ZstdTuning_t& tuning, std::string* error) {
  int newLevel = level;
  ZstdTuning_t newTuning = tuning;
  std::size_t start = 0;
  // Runs once more after a trailing comma, so empty text or "level=3," yields an empty item and
  // fails as unknown.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    const std::size_t eq = item.find('=');
    const std::string name = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool known = false, ok = false;
    // Only the exact item "plain" clears the tuning; "plain=1" has name "plain" but is rejected as
    // unknown.
    if (item == "plain") {
      known = ok = true;
      newTuning = ZstdTuning_t{};
    } else if (name == "level") {
      known = true;
      ok = ReadWhole(value, 1, 22, newLevel);
    } else if (name == "ldm") {
      known = true;
      int on = 0;
      ok = ReadWhole(value, 0, 1, on);
      newTuning.longDistance = on == 1;
    }
    for (const TuningField_t& f : kTuningFields) {
      if (known || name != f.name) continue;
      known = true;
      ok = ReadWhole(value, f.low, f.high, newTuning.*f.field);
      // A strategy given by name fails ReadWhole, which accepts digits only, and is looked up
      // here: "strategy=btopt" gives 7.
      for (int i = 0; !ok && name == "strategy" && i < 9; ++i) {
        if (value != kStrategies[i]) continue;
        newTuning.strategy = i + 1;
        ok = true;
      }
    }
    if (!known || !ok) {
      *error = known ? "zstd setting '" + item + "' is out of range"
                     : "'" + item + "' is not a zstd setting (level, strategy, hashLog, chainLog, searchLog, minMatch, "
                                    "targetLength, ldm, ldmHashLog, ldmMinMatch, ldmBucketSizeLog, ldmHashRateLog; "
                                    "or plain)";
      return false;
    }
    if (end == text.size()) break;
  }
  // Changes are committed only after every item parsed, so a failure leaves level and tuning
  // untouched.
  level = newLevel;
  tuning = newTuning;
  return true;
}

// Prints the level, then each nonzero field in table order, then ldm. The defaults print
// "level=16,hashLog=20,chainLog=20,ldmHashLog=22,ldmMinMatch=32,ldmHashRateLog=2,ldm=1". Zero
// fields are omitted, and the parser applies text on top of current values, so "plain," must come
// first for the result to stand alone.
std::string ZstdSettingsText(int level, const ZstdTuning_t& tuning) {
  std::string text = "level=" + std::to_string(level);
  for (const TuningField_t& f : kTuningFields) {
    const int value = tuning.*f.field;
    if (value == 0) continue;
    text += std::string(",") + f.name + "=" + (f.field == &ZstdTuning_t::strategy ? kStrategies[value - 1] : std::to_string(value));
  }
  text += tuning.longDistance ? ",ldm=1" : ",ldm=0";
  return text;
}

}  // namespace qx::rtpatch
