/*
 * Decides whether the resource database folder holds a current pair and, when it does not,
 * converts it by moving the files to "old_" names, copying every non-empty record into a freshly
 * created pair and deleting the old files. The steps are ordered so that a run stopped at any
 * point resumes on the next call: an "old_" pair that is left over always forces the copy again,
 * and a partial new pair is deleted first. A free-space check with a 20% margin comes before any
 * new file is created. The stamp and creation-option setters reopen a pair through the engine to
 * change its data header.
 */
#include "patcher/resdb/database_conversion.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "patcher/base/patcher_log.h"
#include "patcher/engine/record_engine.h"
#include "patcher/resdb/block_database.h"
#include "patcher/resdb/block_database_format.h"
#include "platform/fs/file_find.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/file_ops.h"
#include "platform/fs/handle.h"

namespace {

// Called once per copied record with the share of old bytes copied so far; null means no progress
// is reported.
ConversionProgressProc s_pConversionProgress = nullptr;

// A pair needs at least this stamp, its creation option set and no "old_" pair beside it for the
// conversion to be skipped.
constexpr unsigned kCurrentStamp = 145;

// printf-style formatting into a std::string. Short results come from the 512-byte stack buffer; a
// longer result is formatted a second time into a buffer of exactly n+1 bytes, and the trailing
// terminator is then trimmed. An encoding error returns an empty string.
std::string Format(const char* a_pzFormat, ...) {
  char small[512];
  va_list args;
  va_start(args, a_pzFormat);
  int n = std::vsnprintf(small, sizeof(small), a_pzFormat, args);
  va_end(args);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  // The first vsnprintf consumed the va_list, so it must be started again before the second pass.
  va_start(args, a_pzFormat);
  std::vsnprintf(out.data(), out.size(), a_pzFormat, args);
  va_end(args);
  out.resize(static_cast<size_t>(n));
  return out;
}

struct FoundFile {
  std::string name;
  std::string path;
};

// The files (not folders) matching a pattern, in the order the search gives them.
std::vector<FoundFile> FindFiles(const std::string& a_sPattern) {
  std::vector<FoundFile> files;
  CFileFind finder;
  // CFileFind requires FindNextFile before each entry's name or path is read, so the call comes
  // first in the loop and its result decides whether another pass follows.
  BOOL more = finder.FindFile(a_sPattern.c_str());
  while (more) {
    more = finder.FindNextFile();
    if (finder.IsDots() || finder.IsDirectory()) continue;
    files.push_back({finder.GetFileName(), finder.GetFilePath()});
  }
  return files;
}

// Size of a file opened for reading with read sharing; false when it cannot be
// opened or sized.
bool SizeOf(const std::string& a_sPath, std::uint64_t* a_pnSize) {
  HANDLE file = CreateFileA(a_sPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  BOOL ok = GetFileSizeEx(file, &size);
  CloseHandle(file);
  // A negative size is treated like a failed query, so the caller never receives a wrapped-around
  // unsigned size.
  if (!ok || size.QuadPart < 0) return false;
  *a_pnSize = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

// Opens an existing pair with the engine to change its data header.
template <typename Change>
int ChangePair(const std::string& a_sPath, Change a_change) {
  // Constructing a shared-engine database keeps the record engine started while the raw file set
  // is open; the engine is stopped only when the last such object ends. The change gets the data
  // file's number and returns its engine code, and the set is closed whatever that code is.
  BlockDatabase_t keepEngineRunning;
  qx::engine::IFIL definition = BlockDatabaseFormat::MakeDefinition(a_sPath);
  int rc = qx::engine::OpenFileSet(definition);
  if (rc != qx::engine::kOk) return rc;
  rc = a_change(definition.dataFileNumber);
  qx::engine::CloseFileSet(definition);
  return rc;
}

}  // namespace

void SetConversionProgressCallback(ConversionProgressProc a_pCallback) { s_pConversionProgress = a_pCallback; }

unsigned ReadFormatStamp(const std::string& a_sDataFilePath) {
  HANDLE file = CreateFileA(a_sDataFilePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  // Only the first 42 bytes are read, in a loop because ReadFile may return fewer bytes than asked
  // for. An unopenable or shorter file gives 0.
  unsigned char head[42];
  DWORD got = 0;
  DWORD total = 0;
  while (total < sizeof(head) && ReadFile(file, head + total, sizeof(head) - total, &got, nullptr) && got > 0) total += got;
  CloseHandle(file);
  if (total < sizeof(head)) return 0;
  // The stamp is whichever of bytes 40 and 41 is non-zero. For example, {145,0} and {0,145} both
  // give 145, while {3,4} and {0,0} give 0.
  unsigned first = head[40];
  unsigned second = head[41];
  if (first == 0) return second;
  if (second == 0) return first;
  return 0;
}

bool HasRoomForConversion(std::uint64_t a_nFreeBytes, std::uint64_t a_nOldFilesSize) {
  // The free space must be at least 1.2 times the old files' size: 1000 old bytes need 1200 free,
  // so 1199 fails. A zero total always passes.
  float total = static_cast<float>(a_nOldFilesSize);
  return !(static_cast<double>(a_nFreeBytes) < 1.2 * static_cast<double>(total));
}

bool ConvertResourceDatabase(const std::string& a_sFolder, std::string& a_rMessage) {
  const std::string& folder = a_sFolder;
  const unsigned stamp = ReadFormatStamp(folder + "ResourceDatabase.dat");
  // A left-over "old_" pair means an earlier run stopped part way. The current pair is then not
  // opened, creationOption stays false and the conversion always runs.
  const bool oldPairLeft = !FindFiles(folder + "old_ResourceDatabase.*").empty();

  BlockDatabase_t current(true);
  // The open is existing-only, so an empty folder fails here without creating anything.
  if (!oldPairLeft && current.Open((folder + "ResourceDatabase").c_str(), true) != 0) {
    a_rMessage = "Could not open ResourceDatabase.";
    return false;
  }
  bool creationOption = false;
  if (current.IsOpen()) {
    int code = 0;
    creationOption = current.HasCreationOption(&code);
    // A false result with code 0 means the block was read and the option is simply clear. Any
    // other code is an engine failure.
    if (!creationOption && code != 0) {
      a_rMessage = Format("There was a problem getting creation parameters from the old RDB, return value %d.", code);
      return false;
    }
  }
  current.Close();
  // A missing data file reads as stamp 0, which is below kCurrentStamp, but the existing-only open
  // above fails before this point anyway.
  if (!oldPairLeft && stamp >= kCurrentStamp && creationOption) return true;

  WriteLog("Database conversion required.");

  // Move the current files to "old_" names; a file whose "old_" name is taken
  // already stays (an earlier run moved its pair).
  for (const FoundFile& file : FindFiles(folder + "ResourceDatabase.*")) {
    std::string newName = folder + "old_" + file.name;
    if (PathFileExistsA(newName.c_str())) continue;
    if (!MoveFileA(file.path.c_str(), newName.c_str())) {
      a_rMessage = "Could not move " + file.name + " to old_" + file.name;
      return false;
    }
    WriteLog("Renamed " + file.path + " to " + newName);
  }
  // What is left under the current name is a partial copy of an earlier run.
  for (const FoundFile& file : FindFiles(folder + "ResourceDatabase.*")) {
    // Failed deletions are ignored. Only files that were actually removed are logged.
    if (DeleteFileA(file.path.c_str())) WriteLog("Deleted " + file.path);
  }

  ULARGE_INTEGER freeBytes;
  if (!GetDiskFreeSpaceExA(folder.c_str(), &freeBytes, nullptr, nullptr)) {
    a_rMessage = "Could not determine free disk space available.";
    return false;
  }
  std::uint64_t total = 0;
  // Every "old_ResourceDatabase.*" file counts toward the required space, not only the .dat and
  // .idx files.
  for (const FoundFile& file : FindFiles(folder + "old_ResourceDatabase.*")) {
    std::uint64_t size = 0;
    if (!SizeOf(file.path, &size)) {
      a_rMessage = "Could not get the file size of " + file.path;
      return false;
    }
    total += size;
  }
  if (!HasRoomForConversion(freeBytes.QuadPart, total)) {
    a_rMessage = Format("%u kB of free space required for conversion.", static_cast<unsigned>(total / 1024));
    return false;
  }

  BlockDatabase_t oldDatabase(true);
  BlockDatabase_t newDatabase(true);
  if (oldDatabase.Open((folder + "old_ResourceDatabase").c_str(), true) != 0) {
    a_rMessage = "Could not open old_ResourceDatabase.";
    return false;
  }
  // The open that creates the pair also clears write-through mode. If it fails, the old pair is
  // closed and its files keep their "old_" names for the next run.
  if (newDatabase.Open((folder + "ResourceDatabase").c_str(), false) != 0) {
    a_rMessage = "Could not create ResourceDatabase.";
    oldDatabase.Close();
    return false;
  }
  WriteLog(Format("Conversion starting. %u kB free.", static_cast<unsigned>(freeBytes.QuadPart / 1024)));

  // Copy record by record in key order; empty blobs are not carried over.
  bool failed = false;
  std::uint64_t copied = 0;
  std::uint32_t type = 0, instance = 0, size = 0;
  const std::uint8_t* data = nullptr;
  BlockDatabaseCursor cursor(oldDatabase);
  int walk;
  // The fraction is computed before the current record is added. The first call therefore reports
  // 0, and it stays below 1 because the total also includes the files' headers and index.
  while ((walk = cursor.Next(&type, &instance, &size, &data)) == 0) {
    if (s_pConversionProgress) s_pConversionProgress(total ? static_cast<float>(copied) / static_cast<float>(total) : 0.0f);
    if (size != 0) {
      int result = newDatabase.Put(type, instance, size, data);
      if (result != 0) {
        a_rMessage = Format("Could not write data to the new RDB: %u:%u, return value %d.", type, instance, result);
        failed = true;
        break;
      }
    }
    // An empty blob adds 0, so skipping it leaves the progress fraction unchanged.
    copied += size;
  }
  if (!failed) {
    std::uint32_t lastType = 0, lastInstance = 0;
    // For an old pair with no records, Next ends at once and LastKey returns the engine's code
    // (101 in the tests), so such a conversion fails here.
    int code = cursor.LastKey(&lastType, &lastInstance);
    if (code != 0) {
      a_rMessage = Format("Could not get the last key of the old database. Return value %d.", code);
      failed = true;
    } else if (lastType != type || lastInstance != instance) {
      a_rMessage = Format("The last key is %u:%u, but we stopped at %u:%u. Return value %d.", lastType, lastInstance, type,
                          instance, 0);
      failed = true;
    } else if (walk != qx::engine::kKeyNotFound) {
      // The walk reached the last key but could not read its record: that
      // record was not copied, so the old pair must stay.
      a_rMessage = Format("The last key is %u:%u, but we stopped at %u:%u. Return value %d.", lastType, lastInstance, type,
                          instance, walk);
      failed = true;
    }
  }
  // Both pairs are closed before any file is deleted. On failure the old files keep their "old_"
  // names, so the next run copies again.
  oldDatabase.Close();
  newDatabase.Close();
  if (failed) return false;

  for (const FoundFile& file : FindFiles(folder + "old_ResourceDatabase.*")) {
    if (DeleteFileA(file.path.c_str())) WriteLog("Deleted " + file.path);
  }
  WriteLog("Database conversion completed.");
  return true;
}

int SetResourceDatabaseStamp(const std::string& a_sPath, unsigned a_nStamp) {
  // Stamps outside 1–255 are refused with kBadArgument before the engine is touched.
  if (a_nStamp < 1 || a_nStamp > 255) return qx::engine::kBadArgument;
  return ChangePair(a_sPath, [&](int dataFile) { return qx::engine::SetFormatStamp(dataFile, static_cast<std::uint16_t>(a_nStamp)); });
}

int SetResourceDatabaseCreationOption(const std::string& a_sPath, bool a_bSet) {
  return ChangePair(a_sPath, [&](int dataFile) {
    // Reads, edits and writes back the whole creation parameter block, changing only the option
    // bit in its first byte.
    std::uint8_t block[qx::engine::kCreationBlockSize];
    int rc = qx::engine::GetCreationParameters(dataFile, block);
    if (rc != qx::engine::kOk) return rc;
    if (a_bSet) {
      block[0] |= BlockDatabaseFormat::kCreationOptionBit;
    } else {
      block[0] &= static_cast<std::uint8_t>(~BlockDatabaseFormat::kCreationOptionBit);
    }
    return qx::engine::SetCreationParameters(dataFile, block);
  });
}
