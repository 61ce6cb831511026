/*
 * Applies a patch file to a block database in one front-to-back pass. The patch starts with a
 * version word, then the element total, then the deletions as (Type, Instance) pairs, then the
 * stores. Each store is a (Type, Instance, S) triple, which ClassifyStoreEntry sorts into an item
 * template package, a binary patch or a compressed payload. Each of these kinds is read by its own
 * helper, and the result is written with Put. PatchFile_c counts the bytes already consumed, so
 * each announced size can be checked against what is left before memory is allocated for it. Every
 * deletion and every store adds one to "done", which drives the progress callback and must equal
 * the total at the end.
 */
#include "patcher/resdb/resource_patch.h"

#include <zlib.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <new>
#include <system_error>
#include <vector>

#include "patcher/base/patcher_log.h"
#include "patcher/resdb/binary_stream.h"
#include "patcher/resdb/block_database.h"
#include "patcher/resdb/bounded_uncompress.h"
#include "patcher/resdb/item_template_patcher.h"
#include "patcher/resdb/resource_patch_format.h"
#include "patcher/resdb/rtpatch_entry.h"
#include "platform/format.h"
#include "platform/fs/path.h"

namespace fmt = ResourcePatchFormat;

namespace {

PatchDatabaseProgressProc s_pProgress = nullptr;

// The format attribute lets the compiler check each call's arguments against its printf-style
// format.
__attribute__((format(printf, 1, 2))) void Log(const char* a_pzFormat, ...) {
  std::va_list args;
  va_start(args, a_pzFormat);
  const std::string text = FormatStringV(a_pzFormat, args);
  va_end(args);
  WriteLog(text);
}

// Reports done / total, for example 3 of 4 gives 0.75. A total of 0, or more elements than
// announced, gives 1.0, which also avoids dividing by zero.
void ReportProgress(std::uint32_t a_nDone, std::uint32_t a_nTotal) {
  if (!s_pProgress) return;
  // More elements than announced (or none announced) show as complete.
  const float fraction =
      a_nDone >= a_nTotal ? 1.0f : static_cast<float>(a_nDone) / static_cast<float>(a_nTotal);
  s_pProgress(fraction);
}

// The patch file, read front to back. Counts what has been consumed so that
// every size can be checked against what is left before it is trusted.
class PatchFile_c {
 public:
  explicit PatchFile_c(const char* a_pzPath) : m_stream(a_pzPath, BinaryStream::MODE_READ) {
    std::error_code ec;
    // The size comes from the file system; if that fails, the stream's own size is used instead.
    const auto size = std::filesystem::file_size(qx::fs::ResolvePath(a_pzPath), ec);
    m_nSize = ec ? m_stream.Size() : static_cast<std::uint64_t>(size);
  }
  bool IsOpen() const { return m_stream.State() == 0; }
  // Good and IsOpen test the same stream state; once a read fails, every later check fails too.
  bool Good() const { return m_stream.State() == 0; }
  void ReadWord(std::uint32_t* a_pValue) {
    m_stream.ReadU32(a_pValue);
    // The counter grows by the requested amount even when the read fails. This is harmless because
    // every caller checks Good before using the data.
    m_nConsumed += 4;
  }
  void ReadBytes(std::uint8_t* a_pDest, std::uint32_t a_nCount) {
    m_stream.Read(a_pDest, a_nCount);
    m_nConsumed += a_nCount;
  }
  // Saturates at 0, so consuming past the end never wraps to a huge remaining size.
  std::uint64_t Left() const { return m_nConsumed < m_nSize ? m_nSize - m_nConsumed : 0; }

 private:
  BinaryStream m_stream;
  std::uint64_t m_nSize = 0;
  std::uint64_t m_nConsumed = 0;
};

void RemoveFile(const char* a_pzName) {
  std::error_code ec;
  // The error code keeps a missing file from throwing; a file that cannot be removed is ignored.
  std::filesystem::remove(qx::fs::ResolvePath(a_pzName), ec);
}

// Writes `a_nSize` bytes (none for a null buffer) to a new or truncated file.
bool WriteWholeFile(const char* a_pzName, const void* a_pData, std::size_t a_nSize) {
  // Each step must succeed. fflush runs even after a short write, so the file is still flushed and
  // closed.
  std::FILE* file = std::fopen(qx::fs::ResolvePath(a_pzName).c_str(), "wb");
  if (!file) return false;
  bool ok = a_nSize == 0 || std::fwrite(a_pData, 1, a_nSize, file) == a_nSize;
  ok = std::fflush(file) == 0 && ok;
  return std::fclose(file) == 0 && ok;
}

int OutOfMemory() {
  Log("Couldn't allocate memory!");
  return -7;
}

// A binary-patch entry: the key's current blob goes to "tmp.dat", the S bytes
// of the entry to "patch.rtp", the binary-patch library turns "tmp.dat" into
// the new blob, which becomes the payload.
int ApplyBinaryPatch(BlockDatabase_t& a_rDatabase, PatchFile_c& a_rFile, std::uint32_t a_nType,
                     std::uint32_t a_nInstance, std::uint32_t a_nSize, std::vector<std::uint8_t>& a_rPayload) {
  std::uint32_t oldSize = 0;
  std::uint8_t* oldBlob = nullptr;
  // Get hands back a blob that this function must release with delete[], or a null pointer when
  // the key has no blob.
  a_rDatabase.Get(a_nType, a_nInstance, &oldSize, &oldBlob);
  if (!oldBlob) {
    // Without an old blob, any "tmp.dat" left from an earlier entry is removed so it cannot be
    // patched by mistake.
    RemoveFile(fmt::kBlobFile);
  } else {
    const bool written = WriteWholeFile(fmt::kBlobFile, oldBlob, oldSize);
    delete[] oldBlob;
    if (!written) {
      Log("Error: Couldn't write old blob-file!");
      return -8;
    }
  }

  {
    std::vector<std::uint8_t> patch;
    try {
      // S was already checked against the bytes left in the file, so a bogus size cannot ask for
      // more memory than the file holds.
      patch.resize(a_nSize);
    } catch (const std::bad_alloc&) {
      return OutOfMemory();
    }
    a_rFile.ReadBytes(patch.data(), a_nSize);
    if (!a_rFile.Good()) {
      Log("Patch file is not ok!");
      return -5;
    }
    if (!WriteWholeFile(fmt::kBlobPatchFile, patch.data(), patch.size())) {
      Log("Error: Couldn't write patch blob-file!");
      return -8;
    }
  }

  RTPATCHAPPLY32_FN apply = GetRTPatchEntry();
  if (!apply) {
    Log("Error! Couldn't patch the blob extracted from the database: %u:%u, RTPatch is not loaded", a_nType,
        a_nInstance);
    return -8;
  }
  // The library reads "patch.rtp" and rewrites "tmp.dat" in place; any result other than 0 leaves
  // the old payload in the database.
  const DWORD result = apply(fmt::kBlobPatchFile, GetRTPatchCallback(), 1);
  if (result != 0) {
    Log("Error! Couldn't patch the blob extracted from the database: %u:%u return value %d", a_nType, a_nInstance,
        static_cast<int>(result));
    return -8;
  }

  std::FILE* file = std::fopen(qx::fs::ResolvePath(fmt::kBlobFile).c_str(), "rb");
  if (!file) {
    Log("Error: Couldn't read patched blob-file!");
    return -8;
  }
  long length = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) length = std::ftell(file);
  // Put takes a 32-bit size, so a patched file longer than that is rejected instead of truncated.
  if (length < 0 || static_cast<unsigned long>(length) > std::numeric_limits<std::uint32_t>::max() ||
      std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    Log("Couldn't get filesize!");
    return -8;
  }
  try {
    // A patched blob of length 0 gives an empty payload, and the fread below is skipped for it.
    a_rPayload.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    std::fclose(file);
    return OutOfMemory();
  }
  const bool read = a_rPayload.empty() || std::fread(a_rPayload.data(), 1, a_rPayload.size(), file) == a_rPayload.size();
  std::fclose(file);
  if (!read) {
    Log("Error: Couldn't read patched blob-file!");
    return -8;
  }
  // The temporary files are removed only on success; every failure path above leaves them in
  // place.
  RemoveFile(fmt::kBlobPatchFile);
  RemoveFile(fmt::kBlobFile);
  return 0;
}

// A compressed entry: Z, then Z bytes that must inflate to exactly S bytes.
int InflateEntry(PatchFile_c& a_rFile, std::uint32_t a_nSize, std::vector<std::uint8_t>& a_rPayload) {
  std::uint32_t compressedSize = 0;
  a_rFile.ReadWord(&compressedSize);
  // Z must fit in the rest of the file before its buffer is allocated. S is not checked here,
  // because BoundedUncompress limits the output to it.
  if (!a_rFile.Good() || compressedSize > a_rFile.Left()) {
    Log("Patch file is not ok!");
    return -5;
  }
  std::vector<std::uint8_t> input;
  try {
    input.resize(compressedSize);
  } catch (const std::bad_alloc&) {
    Log("uncompress(): Out of memory: compress2 reports too little memory!");
    return -4;
  }
  a_rFile.ReadBytes(input.data(), compressedSize);
  if (!a_rFile.Good()) {
    Log("Patch file is not ok!");
    return -5;
  }
  // BoundedUncompress caps the output at S bytes; data that would inflate beyond S fails instead
  // of growing the buffer.
  const int result = BoundedUncompress(input.data(), input.size(), a_nSize, a_rPayload);
  switch (result) {
    case Z_OK:
      // Z_OK is not enough on its own: an entry with S = 10 that inflates to 8 bytes is still
      // rejected.
      if (a_rPayload.size() != a_nSize) {
        Log("uncompress(): Error, the uncompressed size was %u, not %u as we expected!",
            static_cast<unsigned>(a_rPayload.size()), a_nSize);
        return -4;
      }
      return 0;
    case Z_BUF_ERROR:
      Log("uncompress(): Programmers error, output buffer too small!");
      return -4;
    case Z_MEM_ERROR:
      Log("uncompress(): Out of memory: compress2 reports too little memory!");
      return -4;
    case Z_DATA_ERROR:
      Log("uncompress(): Error, input data is corrupted!");
      return -4;
    default:
      Log("uncompress(): Error, zlib compress2 returned %d. Exiting", result);
      return -4;
  }
}

}  // namespace

void SetPatchDatabaseProgressCallback(PatchDatabaseProgressProc a_pCallback) { s_pProgress = a_pCallback; }

int PatchDatabase(const char* a_pzDatabasePath, const char* a_pzPatchPath) {
  PatchFile_c file(a_pzPatchPath);
  if (!file.IsOpen()) {
    Log("Cannot open patchfile '%s'", a_pzPatchPath);
    return -1;
  }
  // Deletions and stores are applied as they are read; a failure part way through leaves the
  // earlier changes in the database.
  BlockDatabase_t database(true);
  if (database.Open(a_pzDatabasePath, false) != 0) {
    Log("Cannot open database '%s' for readwrite access", a_pzDatabasePath);
    return -10;
  }

  std::uint32_t version = 0;
  file.ReadWord(&version);
  // Only a recognised version is accepted, and the version also decides how ClassifyStoreEntry
  // reads each store triple.
  if (!fmt::IsKnownVersion(version)) {
    Log("Patch file is not in a recognized format!\n");
    return -2;
  }

  std::uint32_t total = 0;
  std::uint32_t deleteCount = 0;
  file.ReadWord(&total);
  file.ReadWord(&deleteCount);
  if (!file.Good()) {
    Log("Patch file is not ok!\n");
    return -3;
  }
  std::uint32_t done = 0;
  // The header, delete and store counts are read before any deletion or store runs, and those
  // counts decide how many records the loops read.
  for (std::uint32_t i = 0; i < deleteCount; ++i) {
    std::uint32_t type = 0;
    std::uint32_t instance = 0;
    file.ReadWord(&type);
    file.ReadWord(&instance);
    if (!file.Good()) {
      Log("Patch file is not ok!\n");
      return -3;
    }
    if (database.Delete(type, instance) != 0) {
      // A key that is gone is fine (a patch applied again after a stop meets
      // its own deletions); one the database keeps could not be removed.
      std::uint32_t size = 0;
      const std::uint8_t* view = nullptr;
      // After a failed Delete, only a GetView result of 1 counts as the key already being gone;
      // any other result means the delete failed.
      if (database.GetView(type, instance, &size, &view) != 1) {
        Log("Error deleting element %u:%u\n", type, instance);
        return kDatabaseWriteFailed;
      }
      Log("Delete item: item %u,%u not found\n", type, instance);
    }
    ++done;
    // Deletions count towards the same total as stores, so progress spans both loops.
    ReportProgress(done, total);
  }

  std::uint32_t storeCount = 0;
  file.ReadWord(&storeCount);
  if (!file.Good()) {
    Log("Patch file is not ok!");
    return -5;
  }
  for (std::uint32_t i = 0; i < storeCount; ++i) {
    std::uint32_t type = 0;
    std::uint32_t instance = 0;
    std::uint32_t size = 0;
    file.ReadWord(&type);
    file.ReadWord(&instance);
    file.ReadWord(&size);
    const fmt::StoreEntry_e kind = fmt::ClassifyStoreEntry(version, type, instance, size);
    // Every payload but a compressed one is S bytes of the file.
    if (!file.Good() || (kind != fmt::StoreEntry_e::kCompressed && size > file.Left())) {
      Log("Patch file is not ok!");
      return -5;
    }

    std::vector<std::uint8_t> payload;
    if (kind == fmt::StoreEntry_e::kTemplatePackage) {
      try {
        payload.resize(size);
      } catch (const std::bad_alloc&) {
        return OutOfMemory();
      }
      // The whole package is read here, because the patcher inflates it from memory and not from
      // the patch file.
      file.ReadBytes(payload.data(), size);
      if (!file.Good()) {
        Log("Patch file is not ok!");
        return -5;
      }
      ItemTemplatePatcher templates(database);
      templates.Load(payload.data(), size);
      // The swap frees the compressed package before Store, so it is not held in memory while the
      // templates are written.
      std::vector<std::uint8_t>().swap(payload);
      // Corrupt template data does not stop the patch, because the patcher has already shown its
      // box. Only a template the database refused ends the run.
      if (!templates.Store()) return kDatabaseWriteFailed;
    } else {
      int result = 0;
      if (kind == fmt::StoreEntry_e::kBinaryPatch) {
        result = ApplyBinaryPatch(database, file, type, instance, size, payload);
      } else if (kind == fmt::StoreEntry_e::kCompressed) {
        result = InflateEntry(file, size, payload);
      }
      if (result != 0) return result;
      if (!file.Good()) {
        Log("Patch file is not ok!");
        return -5;
      }
      const auto payloadSize = static_cast<std::uint32_t>(payload.size());
      if (database.Put(type, instance, payloadSize, payload.data()) != 0) {
        // Not stored (a full disk, say): the patch must not count as applied.
        Log("Got an error putting element %u:%u with size %u\n", type, instance, payloadSize);
        return kDatabaseWriteFailed;
      }
    }
    ++done;
    ReportProgress(done, total);
  }

  // Catches a total that does not match the deletions plus stores actually read; for example, a
  // total of 10 with 9 elements gives -6.
  if (done != total) {
    Log("Error, out of %u elements, only %u elements were done!\n", total, done);
    return -6;
  }
  return 0;
}
