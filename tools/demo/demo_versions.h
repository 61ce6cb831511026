// The demo's game: four versions of a Quorvex Online installation, 15.1 to
// 15.4, made from a seed.
//
// GenerateDemoVersions writes OUT/15.1, OUT/15.2, OUT/15.3 and OUT/15.4, each
// a complete installation as the patch authoring tools take it: "version.id"
// ("15.x" and CR LF), the game's files and the resource database
// "cd_image/data/db/ResourceDatabase.dat/.idx" (written through
// BlockDatabase_t). The full size is about 300 MB of files: the client program
// and its libraries, one large asset archive of 112 MB, zone archives, sounds,
// maps, and some 2,000 small interface, script, text and icon files; and a
// database of 40,000 records over the resource types the patcher treats
// differently (binary-patched types, item templates in their template form,
// compressed types). The small size (DemoSize_e::kSmall) keeps the same shape
// at a few MB and 2,000 records, for tests.
//
// Each version changes some files and records of the one before, adds some
// and removes some; the client program and the large archive change in every
// version. Unchanged files are hard links to the previous version's (copies
// where no link can be made), so the four versions take little more room than
// one; nothing may write to them in place.
//
// Deterministic: the same seed and size give the same bytes and records on
// every run and machine, whatever the number of threads. Errors (OUT/15.1
// already there, a file that cannot be written, a database that cannot be
// made) are returned as false with a message; what was written stays.
// Files are written by `threads` threads; the database by the calling thread,
// which must be the process's only user of the record engine meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx::demo {

inline constexpr const char* kDemoVersions[] = {"15.1", "15.2", "15.3", "15.4"};
inline constexpr const char* kDemoDatabase = "cd_image/data/db/ResourceDatabase.dat";

enum class DemoSize_e { kFull, kSmall };

struct DemoOptions_t {
  std::uint64_t seed = 20150401;
  DemoSize_e size = DemoSize_e::kFull;
  int threads = 2;
};

// What one version holds, and how it differs from the one before (zero for the first).
struct DemoVersionStats_t {
  std::string version;
  unsigned files = 0;
  std::uint64_t fileBytes = 0;
  unsigned records = 0;
  std::uint64_t recordBytes = 0;
  unsigned filesChanged = 0, filesAdded = 0, filesRemoved = 0;
  unsigned recordsChanged = 0, recordsAdded = 0, recordsDeleted = 0;
};

bool GenerateDemoVersions(const std::string& a_sOut, const DemoOptions_t& a_options,
                          std::vector<DemoVersionStats_t>* a_pStats, std::string* a_pError);

}  // namespace qx::demo
