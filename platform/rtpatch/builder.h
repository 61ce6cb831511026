// The patch builder: makes a patch file that turns one folder into another,
// or one file into another.
//
// BuildFolderPatch compares two folder trees (names matched without regard to
// letter case, as the applier matches them): files only in the new tree are
// added, files only in the old tree deleted, files whose content differs
// modified; equal files are left out. BuildFilePatch makes a patch of a single
// modify entry, named "tmp.dat" unless told otherwise, which the applier uses
// to turn that file in its working folder into the new content; a missing or
// empty old file stands for "no old content" (a missing file then counts as
// the old one when the patch is applied).
//
// Payloads are zstd frames; a modified file's frames are compressed with the
// matching range of the old file as reference prefix. Files are split into
// segments of at most `segmentSize` new bytes, each referring to at most three
// segments' worth of the old file around the same relative position, so the
// applier's memory stays bounded however large the files are.
//
// The patch is written under a temporary name and renamed into place. Errors
// are reported as false with a message; the trees are only read. The builder
// runs `threads` worker threads; the functions themselves may be called from
// any thread. A progress function, when given, is called on the calling
// thread only: about every tenth of a second while files are compressed, and
// once more when all are done.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::rtpatch {

struct BuildProgress_t {
  unsigned filesDone = 0, filesTotal = 0;       // entries of the patch
  std::uint64_t bytesDone = 0, bytesTotal = 0;  // new content compressed so far, of all
};

// zstd's parameters beyond the level (BuildOptions_t says for which
// segments): a patch's matches lie far back in the reference, which the
// level's own parameters, made for compressing one stream, may serve poorly.
// 0 leaves a parameter to the level. The window always covers the segment's reference
// and its new bytes (at most 2^27 bytes, what the applier accepts).
struct ZstdTuning_t {
  int strategy = 0;      // 1 (fast) .. 9 (btultra2), zstd's ZSTD_strategy
  int hashLog = 0;       // 6..30
  int chainLog = 0;      // 6..30
  int searchLog = 0;     // 1..30
  int minMatch = 0;      // 3..7
  int targetLength = 0;  // 0..131072
  bool longDistance = true;  // long-distance matching over the whole window
  int ldmHashLog = 0;        // 6..30
  int ldmMinMatch = 0;       // 4..4096
  int ldmBucketSizeLog = 0;  // 1..8
  int ldmHashRateLog = 0;    // 0..(windowLog - 6)
  bool operator==(const ZstdTuning_t&) const = default;
};

// Reads "name=value,..." into `level` and `tuning`, on top of what they hold,
// from left to right: "level" and the names of ZstdTuning_t's fields ("ldm"
// for longDistance, 0 or 1; a strategy also by zstd's name, "fast" ..
// "btultra2"), and "plain", which clears the tuning ("plain,level=12": the
// level's own parameters). False, with nothing changed and a message, for
// anything else.
bool ParseZstdSettings(const std::string& text, int& level, ZstdTuning_t& tuning, std::string* error);
// The settings as ParseZstdSettings reads them ("level=16,ldm=1,...").
std::string ZstdSettingsText(int level, const ZstdTuning_t& tuning);

struct BuildOptions_t {
  // zstd's settings per segment, by the size of its reference: up to
  // `tunedReference` bytes, `level` with `tuning`; up to `largeReference`,
  // `level` with the level's own parameters; beyond, `largeLevel` with its
  // own. 0 lifts a bound (both 0: `level` with `tuning` for every segment).
  // Long-distance matching is on unless `tuning` turns it off.
  //
  // The defaults follow measurements (bench/run_patch_levels.sh) on a
  // synthetic game update of about 100 files (up to 20 MiB) and on single
  // archives of 30 and 160 MB with entries replaced, added and edited: of the
  // settings tried, the one whose patches are within about 2 % of the
  // smallest on every data set, in the least time. The optimal parser (level
  // 16) makes the smallest patches, 4 to 6 % below the lazy parsers, but only
  // of references its tables index whole: zstd indexes at most
  // 8 << max(hashLog, chainLog) bytes of a reference, and beyond that the
  // optimal parser's patches grew up to fourteen times as large. So: smaller
  // tables with denser long-distance matching where they cover the reference
  // (8 MiB), and level 3 with long-distance matching for larger references.
  // Over the update that is 1.9 % above the best in a sixth of level 16's
  // time; on the 30 MB archive 2.4 % (level 16's own tables, which cover
  // 32 MiB, gained those 663 bytes in 28 times the time); on the 160 MB one
  // 0.3 %, where level 16 made a patch 9 % larger in a hundred times the time.
  // The middle bound stays for callers that want it.
  int level = 16;
  ZstdTuning_t tuning = {.hashLog = 20, .chainLog = 20, .ldmHashLog = 22, .ldmMinMatch = 32, .ldmHashRateLog = 2};
  std::uint64_t tunedReference = 8ull << 20;
  std::uint64_t largeReference = 8ull << 20;
  int largeLevel = 3;
  int threads = 2;                             // files compressed at once
  std::uint64_t segmentSize = 32ull << 20;     // new bytes per segment, 4 KiB .. 32 MiB
  std::vector<std::string> deferred;           // paths ('/' or '\') whose entries are marked deferred
  std::function<void(const BuildProgress_t&)> progress;  // optional, see above
};

struct BuildStats_t {
  unsigned added = 0;
  unsigned modified = 0;
  unsigned deleted = 0;
  unsigned unchanged = 0;
  std::uint64_t newBytes = 0;   // bytes of new content the patch produces
  std::uint64_t patchSize = 0;  // bytes of the patch file
};

bool BuildFolderPatch(const std::string& oldFolder, const std::string& newFolder, const std::string& patchPath,
                      const BuildOptions_t& options, BuildStats_t* stats, std::string* error);

bool BuildFilePatch(const std::string& oldFile, const std::string& newFile, const std::string& patchPath,
                    const BuildOptions_t& options, BuildStats_t* stats, std::string* error,
                    const std::string& entryName = "tmp.dat");

// The same for two blobs in memory (an empty old blob: no old content); the
// patch file's bytes are returned in `patch`. Works through a temporary folder.
bool BuildBlobPatch(std::string_view oldBlob, std::string_view newBlob, std::string& patch,
                    const BuildOptions_t& options, std::string* error, const std::string& entryName = "tmp.dat");

}  // namespace qx::rtpatch
