/*
 * Generates a series of demo installations, one folder per entry of kDemoVersions, each holding
 * files plus a resource database. Generator_c carries the live file list and the live record list
 * from one version to the next. Run handles the versions in order: PlanFiles, WriteFiles,
 * WriteDatabase, then version.id. That order matters because each later version links, reads or
 * copies what the previous folder holds. Every random choice comes from a DemoRng_c seeded through
 * DeriveSeed with the options' seed, a name and a salt, so each plan, file and record draws from
 * its own seed.
 */
#include "tools/demo/demo_versions.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "patcher/resdb/block_database.h"
#include "patcher/resdb/resource_patch_format.h"
#include "tools/demo/game_content.h"

namespace qx::demo {

namespace {

namespace stdfs = std::filesystem;
namespace fmt = ResourcePatchFormat;
using Kind = ContentKind_e;

// Element count of kDemoVersions; Run makes one folder per element.
constexpr int kVersionCount = sizeof kDemoVersions / sizeof *kDemoVersions;

// A kind of file of the installation. Per mille of the files of the group
// that each new version changes, removes and adds.
struct FileGroup_t {
  const char* folder;
  const char* name;       // the one file's name, or null: `count` names made of words
  const char* extension;
  Kind kind;
  unsigned count;
  std::uint64_t minSize, maxSize;
  unsigned change, remove, add;
};

// Sizes are shifts: 14u << 20 is 14 MiB and 256u << 10 is 256 KiB. The zones row gives each zone
// file per version a 20/1000 chance of removal and a 300/1000 chance of change. It also adds about
// 24 * 40 / 1000 files, so 0.96 on average.
const FileGroup_t kFileGroups[] = {
    {"client", "QuorvexClient.exe", "", Kind::kCode, 1, 14u << 20, 14u << 20, 1000, 0, 0},
    {"client", nullptr, ".dll", Kind::kCode, 10, 256u << 10, 3u << 20, 400, 0, 0},
    {"cd_image/data", "textures.pak", "", Kind::kArchive, 1, 112u << 20, 112u << 20, 1000, 0, 0},
    {"cd_image/data/zones", nullptr, ".pak", Kind::kArchive, 24, 1536u << 10, 6u << 20, 300, 20, 40},
    {"cd_image/data/sound", nullptr, ".ogg", Kind::kPacked, 120, 60u << 10, 700u << 10, 50, 10, 30},
    {"cd_image/data/maps", nullptr, ".map", Kind::kTable, 80, 40u << 10, 400u << 10, 150, 10, 20},
    {"cd_image/data/gui", nullptr, ".xml", Kind::kMarkup, 600, 1u << 10, 24u << 10, 80, 10, 15},
    {"cd_image/data/scripts", nullptr, ".lua", Kind::kText, 700, 1u << 10, 16u << 10, 100, 10, 15},
    {"cd_image/data/text", nullptr, ".txt", Kind::kText, 300, 1u << 10, 30u << 10, 60, 5, 10},
    {"cd_image/data/icons", nullptr, ".dds", Kind::kPacked, 400, 2u << 10, 20u << 10, 30, 5, 20},
};

// A resource type of the database; `templated`: blobs in the item template form.
struct RecordGroup_t {
  std::uint32_t type;
  Kind kind;
  bool templated;
  unsigned count;
  std::uint64_t minSize, maxSize;
  unsigned change, remove, add;
};

// Rows are grouped as in the patch builder: first the types it binary-patches, then the two
// template types, then types that get compressed entries.
const RecordGroup_t kRecordGroups[] = {
    // The binary-patched types.
    {1000001, Kind::kCode, false, 3000, 1u << 10, 24u << 10, 40, 5, 10},
    {1000009, Kind::kText, false, 2500, 512, 8u << 10, 40, 5, 10},
    {1000010, Kind::kTable, false, 1500, 2u << 10, 16u << 10, 40, 5, 10},
    {1000026, Kind::kTable, false, 800, 512, 4u << 10, 40, 5, 10},
    // Item templates.
    {fmt::kTemplateType, Kind::kTable, true, 12000, 64, 900, 30, 3, 8},
    {fmt::kExtendedTemplateType, Kind::kTable, true, 2000, 128, 2000, 30, 3, 8},
    // Compressed in a resource patch.
    {1000002, Kind::kText, false, 12000, 40, 400, 30, 5, 10},
    {1000005, Kind::kPacked, false, 4000, 1u << 10, 6u << 10, 20, 5, 10},
    {1000030, Kind::kMarkup, false, 2200, 256, 3u << 10, 30, 5, 10},
};

// The small size: counts / 8 (files) and / 20 (records), sizes / 64.
unsigned ScaledCount(unsigned a_nCount, DemoSize_e a_size, unsigned a_nDivisor) {
  // Example: 600 gui files at the small size give 600 / 8 = 75. A count of 5 with divisor 8 gives
  // 0, which is raised to 1.
  return a_size == DemoSize_e::kFull ? a_nCount : std::max(1u, a_nCount / a_nDivisor);
}
std::uint64_t ScaledSize(std::uint64_t a_nSize, DemoSize_e a_size) {
  // Example: 1 KiB at the small size gives 1024 / 64 = 16, which is raised to 64.
  return a_size == DemoSize_e::kFull ? a_nSize : std::max<std::uint64_t>(64, a_nSize / 64);
}

// How many to add: count * per mille, the fraction decided by chance.
unsigned Additions(DemoRng_c& a_rng, unsigned a_nCount, unsigned a_nPerMille) {
  // Example: 80 maps at 20 per mille gives 1600, so one whole file. The remainder 600 then adds a
  // second file when the draw is below 600, a 60% chance.
  const unsigned whole = a_nCount * a_nPerMille / 1000;
  return whole + (a_rng.Below(1000) < a_nCount * a_nPerMille % 1000 ? 1 : 0);
}

enum class Fate_e { kKept, kChanged, kRemoved };

// One draw splits [0, 1000): below `remove` the item is removed, below remove + change it is
// changed, and otherwise it is kept. For the client executable (change 1000, remove 0) every draw
// means changed.
Fate_e DrawFate(DemoRng_c& a_rng, unsigned a_nChange, unsigned a_nRemove) {
  const std::uint64_t r = a_rng.Below(1000);
  if (r < a_nRemove) return Fate_e::kRemoved;
  return r < a_nRemove + a_nChange ? Fate_e::kChanged : Fate_e::kKept;
}

struct LiveFile_t {
  std::string path;
  unsigned group;
  std::uint64_t size;  // when made
  int changedIn;       // the version index of its current content
};

bool WriteWholeFile(const std::string& a_sPath, const std::string& a_sData, std::string* a_pError) {
  std::error_code ec;
  // An error here is not reported; a missing folder surfaces as a failing fopen.
  stdfs::create_directories(stdfs::path(a_sPath).parent_path(), ec);
  // fclose is the deleter, so every early return closes the file.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(a_sPath.c_str(), "wb"), &std::fclose);
  bool ok = file && std::fwrite(a_sData.data(), 1, a_sData.size(), file.get()) == a_sData.size();
  // The file is released before fclose so the deleter does not close it again. The result of
  // fclose counts, because buffered data may only fail to write at close. A failed fopen leaves
  // `ok` false.
  ok = file && std::fclose(file.release()) == 0 && ok;
  if (!ok) *a_pError = "cannot write " + a_sPath;
  return ok;
}

bool ReadWholeFile(const std::string& a_sPath, std::string& a_rData, std::string* a_pError) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(a_sPath.c_str(), "rb"), &std::fclose);
  std::error_code ec;
  const auto size = stdfs::file_size(a_sPath, ec);
  if (!file || ec) {
    *a_pError = "cannot read " + a_sPath;
    return false;
  }
  // The buffer is sized from file_size, and a short read counts as an error.
  a_rData.resize(size);
  if (std::fread(a_rData.data(), 1, a_rData.size(), file.get()) != a_rData.size()) {
    *a_pError = "cannot read " + a_sPath;
    return false;
  }
  return true;
}

// A hard link to the previous version's file, or a copy where none can be made.
bool LinkFile(const std::string& a_sFrom, const std::string& a_sTo, std::string* a_pError) {
  std::error_code ec;
  stdfs::create_directories(stdfs::path(a_sTo).parent_path(), ec);
  // A hard link lets an unchanged file share storage with the previous version. When linking
  // fails, a copy is tried, and only the copy's error is reported.
  stdfs::create_hard_link(a_sFrom, a_sTo, ec);
  if (ec) {
    ec.clear();
    stdfs::copy_file(a_sFrom, a_sTo, ec);
  }
  if (ec) *a_pError = "cannot link or copy " + a_sFrom + " to " + a_sTo + ": " + ec.message();
  return !ec;
}

class Generator_c {
 public:
  Generator_c(const std::string& a_sOut, const DemoOptions_t& a_options) : m_sOut(a_sOut), m_options(a_options) {}

  bool Run(std::vector<DemoVersionStats_t>& a_rStats, std::string* a_pError) {
    for (int v = 0; v < kVersionCount; ++v) {
      DemoVersionStats_t stats;
      stats.version = kDemoVersions[v];
      PlanFiles(v, stats);
      if (!WriteFiles(v, stats, a_pError) || !WriteDatabase(v, stats, a_pError)) return false;
      // The version name plus CRLF. WriteFiles counts this file and its size + 2 bytes in advance.
      if (!WriteWholeFile(Folder(v) + "/version.id", stats.version + "\r\n", a_pError)) return false;
      a_rStats.push_back(stats);
    }
    return true;
  }

 private:
  std::string Folder(int a_nVersion) const { return m_sOut + "/" + kDemoVersions[a_nVersion]; }

  std::uint64_t Seed(std::string_view a_sName, std::uint64_t a_nSalt) const {
    return DeriveSeed(m_options.seed, a_sName, a_nSalt);
  }

  // Fixed-name groups always give the same path. Other groups number their files from m_fileIndex,
  // which only grows, so a number is never reused within a group, even across versions. Groups
  // whose table count is above 50 (not the scaled count) get a word-named subfolder, as in
  // "cd_image/data/gui/<word>/<word>_17.xml".
  std::string NewFileName(DemoRng_c& a_rng, unsigned a_nGroup) {
    const FileGroup_t& g = kFileGroups[a_nGroup];
    if (g.name) return std::string(g.folder) + "/" + g.name;
    const unsigned index = ++m_fileIndex[a_nGroup];
    std::string name = std::string(g.folder) + "/";
    if (g.count > 50) {  // large groups in subfolders
      name += GameWord(a_rng);
      name += "/";
    }
    name += GameWord(a_rng);
    name += "_" + std::to_string(index) + g.extension;
    return name;
  }

  // Setting changedIn to the current version makes WriteOneFile produce content for it. The
  // planned size is used only when the file is made fresh.
  void AddFile(DemoRng_c& a_rng, unsigned a_nGroup, int a_nVersion) {
    const FileGroup_t& g = kFileGroups[a_nGroup];
    LiveFile_t file;
    file.path = NewFileName(a_rng, a_nGroup);
    file.group = a_nGroup;
    file.size = a_rng.LogBetween(ScaledSize(g.minSize, m_options.size), ScaledSize(g.maxSize, m_options.size));
    file.changedIn = a_nVersion;
    m_files.push_back(file);
  }

  // Decides which files the version keeps, changes, removes and adds.
  void PlanFiles(int a_nVersion, DemoVersionStats_t& a_rStats) {
    DemoRng_c rng(Seed("file plan", static_cast<std::uint64_t>(a_nVersion)));
    if (a_nVersion == 0) {
      for (unsigned g = 0; g < std::size(kFileGroups); ++g) {
        const unsigned count = ScaledCount(kFileGroups[g].count, m_options.size, 8);
        for (unsigned i = 0; i < count; ++i) AddFile(rng, g, 0);
      }
      return;
    }
    std::vector<LiveFile_t> kept;
    for (LiveFile_t& file : m_files) {
      const FileGroup_t& g = kFileGroups[file.group];
      const Fate_e fate = DrawFate(rng, g.change, g.remove);
      if (fate == Fate_e::kRemoved) {
        ++a_rStats.filesRemoved;
        continue;
      }
      if (fate == Fate_e::kChanged) {
        file.changedIn = a_nVersion;
        ++a_rStats.filesChanged;
      }
      // Moving from m_files is fine here: the whole vector is replaced by `kept` just below.
      kept.push_back(std::move(file));
    }
    m_files = std::move(kept);
    for (unsigned g = 0; g < std::size(kFileGroups); ++g) {
      const unsigned adds = Additions(rng, ScaledCount(kFileGroups[g].count, m_options.size, 8), kFileGroups[g].add);
      for (unsigned i = 0; i < adds; ++i) AddFile(rng, g, a_nVersion);
      a_rStats.filesAdded += adds;
    }
  }

  // Makes, edits or links every file of the version, on a few threads.
  bool WriteFiles(int a_nVersion, DemoVersionStats_t& a_rStats, std::string* a_pError) {
    // Files are sorted largest first, so the biggest jobs are claimed first. stable_sort keeps
    // files of equal size in list order.
    std::vector<std::size_t> order(m_files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return m_files[a].size > m_files[b].size; });
    std::atomic<std::size_t> next{0};
    std::atomic<std::uint64_t> bytes{0};
    std::mutex errorLock;
    std::string firstError;
    auto work = [&] {
      std::string error;
      // Each pass claims the next unclaimed slot with fetch_add, so no two threads write the same
      // file.
      for (std::size_t i; (i = next.fetch_add(1)) < order.size();) {
        const LiveFile_t& file = m_files[order[i]];
        if (!WriteOneFile(a_nVersion, file, bytes, &error)) {
          std::lock_guard lock(errorLock);
          if (firstError.empty()) firstError = error;
          // Pushing `next` to the end stops every thread from claiming more work, though files
          // already claimed still finish. Only the first error message is kept.
          next = order.size();
        }
      }
    };
    std::vector<std::thread> threads;
    // The pool is threads - 1 extra threads plus the calling thread; a setting below 1 leaves the
    // caller working alone.
    for (int t = 1; t < std::max(1, m_options.threads); ++t) threads.emplace_back(work);
    work();
    for (std::thread& t : threads) t.join();
    if (!firstError.empty()) {
      *a_pError = firstError;
      return false;
    }
    // And version.id, which every version changes.
    a_rStats.files = static_cast<unsigned>(m_files.size()) + 1;
    a_rStats.fileBytes = bytes + a_rStats.version.size() + 2;
    // Version 0 reports no changes. Later versions count version.id as changed because its content
    // is the version name.
    if (a_nVersion > 0) ++a_rStats.filesChanged;
    return true;
  }

  bool WriteOneFile(int a_nVersion, const LiveFile_t& a_file, std::atomic<std::uint64_t>& a_rBytes,
                    std::string* a_pError) const {
    const std::string target = Folder(a_nVersion) + "/" + a_file.path;
    const Kind kind = kFileGroups[a_file.group].kind;
    std::string data;
    // A file not changed in this version is linked from the previous folder, and its bytes are
    // counted from that file.
    if (a_file.changedIn != a_nVersion) {
      std::error_code ec;
      a_rBytes += stdfs::file_size(Folder(a_nVersion - 1) + "/" + a_file.path, ec);
      return LinkFile(Folder(a_nVersion - 1) + "/" + a_file.path, target, a_pError);
    }
    const std::string previous = a_nVersion > 0 ? Folder(a_nVersion - 1) + "/" + a_file.path : std::string();
    std::error_code ec;
    // A changed file that already existed is edited from its old content under salt 2v+1. A new
    // file is made from scratch under salt 2v at its planned size. The two salts keep the two
    // kinds of draw for one path and version on separate seeds.
    if (!previous.empty() && stdfs::exists(previous, ec)) {
      DemoRng_c rng(Seed(a_file.path, 2 * static_cast<std::uint64_t>(a_nVersion) + 1));
      if (!ReadWholeFile(previous, data, a_pError)) return false;
      data = EditContent(rng, kind, std::move(data));
    } else {
      DemoRng_c rng(Seed(a_file.path, 2 * static_cast<std::uint64_t>(a_nVersion)));
      data = MakeContent(rng, kind, a_file.size);
    }
    a_rBytes += data.size();
    return WriteWholeFile(target, data, a_pError);
  }

  // --- the resource database ---------------------------------------------

  struct LiveRecord_t {
    ResourceKey key;
    unsigned group;
  };

  // Templated blobs get a header written by WriteTemplateRecordHeader naming the key, followed by
  // content whose requested size is capped at kMaxTemplateLength. This gives them the template
  // form the patch builder carries in its package.
  std::string MakeBlob(const ResourceKey& a_key, unsigned a_nGroup, int a_nVersion) const {
    const RecordGroup_t& g = kRecordGroups[a_nGroup];
    DemoRng_c rng(Seed(RecordName(a_key), 2 * static_cast<std::uint64_t>(a_nVersion)));
    std::uint64_t size = rng.LogBetween(g.minSize, g.maxSize);
    if (!g.templated) return MakeContent(rng, g.kind, size);
    size = std::min<std::uint64_t>(size, fmt::kMaxTemplateLength);
    std::string blob(fmt::kTemplateRecordHeaderSize, '\0');
    fmt::WriteTemplateRecordHeader(reinterpret_cast<std::uint8_t*>(blob.data()), a_key.Type, a_key.Instance);
    return blob + MakeContent(rng, g.kind, size);
  }

  std::string EditBlob(const ResourceKey& a_key, unsigned a_nGroup, int a_nVersion, std::string a_sBlob) const {
    const RecordGroup_t& g = kRecordGroups[a_nGroup];
    DemoRng_c rng(Seed(RecordName(a_key), 2 * static_cast<std::uint64_t>(a_nVersion) + 1));
    if (!g.templated) return EditContent(rng, g.kind, std::move(a_sBlob));
    // The old header is kept so the blob still names its key. The body is capped again because
    // editing can make it longer.
    std::string header = a_sBlob.substr(0, fmt::kTemplateRecordHeaderSize);
    std::string body = EditContent(rng, g.kind, a_sBlob.substr(fmt::kTemplateRecordHeaderSize));
    body.resize(std::min<std::size_t>(body.size(), fmt::kMaxTemplateLength));
    return header + body;
  }

  // Serves both as the seed name for a record's content and as the record's name in error
  // messages.
  static std::string RecordName(const ResourceKey& a_key) {
    return "record " + std::to_string(a_key.Type) + ":" + std::to_string(a_key.Instance);
  }

  // Each new instance is 1 + Below(3) above the group's last one. `last` persists across versions,
  // so a group never reissues an instance. Example: last 10, draws 0 then 2, gives 11 and 14.
  void AddRecords(DemoRng_c& a_rng, unsigned a_nGroup, unsigned a_nCount) {
    std::uint32_t& last = m_lastInstance[a_nGroup];
    for (unsigned i = 0; i < a_nCount; ++i) {
      last += 1 + static_cast<std::uint32_t>(a_rng.Below(3));
      m_records.push_back({{kRecordGroups[a_nGroup].type, last}, a_nGroup});
    }
  }

  // Version 0 creates the database and adds every record. Later versions first copy the previous
  // pair of files, replacing the last four characters of each path with .dat and .idx. Deletions,
  // edits and additions are then applied in place. The fates and additions here come from the
  // "record plan" seed, in m_records order, then group order.
  bool WriteDatabase(int a_nVersion, DemoVersionStats_t& a_rStats, std::string* a_pError) {
    const std::string path = Folder(a_nVersion) + "/" + kDemoDatabase;
    std::error_code ec;
    stdfs::create_directories(stdfs::path(path).parent_path(), ec);
    DemoRng_c rng(Seed("record plan", static_cast<std::uint64_t>(a_nVersion)));
    std::vector<ResourceKey> deleted;
    std::vector<LiveRecord_t> changed, added;
    if (a_nVersion == 0) {
      for (unsigned g = 0; g < std::size(kRecordGroups); ++g)
        AddRecords(rng, g, ScaledCount(kRecordGroups[g].count, m_options.size, 20));
      added = m_records;
    } else {
      // The previous version's pair, changed in place.
      const std::string previous = Folder(a_nVersion - 1) + "/" + kDemoDatabase;
      for (const char* extension : {".dat", ".idx"}) {
        const std::string from = previous.substr(0, previous.size() - 4) + extension;
        const std::string to = path.substr(0, path.size() - 4) + extension;
        stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
        if (ec) {
          *a_pError = "cannot copy " + from + ": " + ec.message();
          return false;
        }
      }
      std::vector<LiveRecord_t> kept;
      for (const LiveRecord_t& record : m_records) {
        const RecordGroup_t& g = kRecordGroups[record.group];
        const Fate_e fate = DrawFate(rng, g.change, g.remove);
        if (fate == Fate_e::kRemoved) {
          deleted.push_back(record.key);
          continue;
        }
        if (fate == Fate_e::kChanged) changed.push_back(record);
        kept.push_back(record);
      }
      m_records = std::move(kept);
      const std::size_t before = m_records.size();
      for (unsigned g = 0; g < std::size(kRecordGroups); ++g)
        AddRecords(rng, g, Additions(rng, ScaledCount(kRecordGroups[g].count, m_options.size, 20), kRecordGroups[g].add));
      added.assign(m_records.begin() + static_cast<std::ptrdiff_t>(before), m_records.end());
    }

    BlockDatabase_t database;
    // The flag is set for every version after the first, whose database files were copied just
    // above.
    if (database.Open(path.c_str(), a_nVersion > 0) != 0) {
      *a_pError = "cannot open the resource database " + path;
      return false;
    }
    auto put = [&](const ResourceKey& key, const std::string& blob) {
      if (database.Put(key.Type, key.Instance, static_cast<std::uint32_t>(blob.size()), blob.data()) == 0) return true;
      *a_pError = "cannot store record " + RecordName(key) + " in " + path;
      return false;
    };
    for (const ResourceKey& key : deleted) {
      if (database.Delete(key.Type, key.Instance) != 0) {
        *a_pError = "cannot delete record " + RecordName(key) + " from " + path;
        return false;
      }
    }
    for (const LiveRecord_t& record : changed) {
      std::uint32_t size = 0;
      const std::uint8_t* data = nullptr;
      // The current blob is read through a view and copied into a string before it is edited and
      // stored back.
      if (database.GetView(record.key.Type, record.key.Instance, &size, &data) != 0) {
        *a_pError = "cannot read record " + RecordName(record.key) + " of " + path;
        return false;
      }
      std::string blob(reinterpret_cast<const char*>(data), size);
      if (!put(record.key, EditBlob(record.key, record.group, a_nVersion, std::move(blob)))) return false;
    }
    for (const LiveRecord_t& record : added) {
      if (!put(record.key, MakeBlob(record.key, record.group, a_nVersion))) return false;
    }
    a_rStats.recordsDeleted = static_cast<unsigned>(deleted.size());
    a_rStats.recordsChanged = static_cast<unsigned>(changed.size());
    // Version 0 reports its records only in the total, not as additions.
    a_rStats.recordsAdded = a_nVersion == 0 ? 0 : static_cast<unsigned>(added.size());
    a_rStats.records = static_cast<unsigned>(m_records.size());
    BlockDatabaseCursor cursor(database);
    std::uint32_t type, instance, size;
    const std::uint8_t* data;
    while (cursor.Next(&type, &instance, &size, &data) == 0) a_rStats.recordBytes += size;
    if (database.Close() != 0) {
      *a_pError = "cannot close the resource database " + path;
      return false;
    }
    return true;
  }

  const std::string m_sOut;
  const DemoOptions_t m_options;
  std::vector<LiveFile_t> m_files;
  // Per file group, the last file number handed out; it only grows.
  std::map<unsigned, unsigned> m_fileIndex;
  std::vector<LiveRecord_t> m_records;
  // Per record group, the last instance number given; AddRecords grows it.
  std::map<unsigned, std::uint32_t> m_lastInstance;
};

}  // namespace

// Refuses to run when any version folder already exists, so one run never mixes with an earlier
// one's output. A null error pointer is redirected to a local string. The stats are handed out
// only on success.
bool GenerateDemoVersions(const std::string& a_sOut, const DemoOptions_t& a_options,
                          std::vector<DemoVersionStats_t>* a_pStats, std::string* a_pError) {
  std::string ignored;
  if (!a_pError) a_pError = &ignored;
  std::error_code ec;
  for (const char* version : kDemoVersions) {
    if (stdfs::exists(a_sOut + "/" + version, ec)) {
      *a_pError = a_sOut + "/" + version + " is already there";
      return false;
    }
  }
  stdfs::create_directories(a_sOut, ec);
  if (ec) {
    *a_pError = "cannot create " + a_sOut + ": " + ec.message();
    return false;
  }
  std::vector<DemoVersionStats_t> stats;
  Generator_c generator(a_sOut, a_options);
  const bool ok = generator.Run(stats, a_pError);
  if (ok && a_pStats) *a_pStats = std::move(stats);
  return ok;
}

}  // namespace qx::demo
