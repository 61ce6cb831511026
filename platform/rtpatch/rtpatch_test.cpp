/*
 * Tests the patch library from end to end: patches come from BuildFolderPatch, BuildFilePatch or
 * BuildBlobPatch, or from Container for layouts the builder never writes, and ApplyPatch or
 * ApplyCommandLine applies them to a scratch folder. Most tests then compare a Snapshot of that
 * folder with an expected tree, whose keys ending in '/' stand for folders. They also check the
 * result code and the callbacks recorded through Recorder::Callback. Failing cases check that the
 * folder is unchanged. Kills, file-size limits, private mounts and opens that may block run in a
 * forked child, so the test process is not affected.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "platform/format.h"
#include "platform/rtpatch/builder.h"
#include "platform/rtpatch/digest.h"
#include "platform/rtpatch/rtpatch.h"
#include "platform/rtpatch/rtpatch_format.h"
#include "platform/rtpatch/testing/tree_fixture.h"
#include "tests/support/temp_dir.h"

namespace qx::rtpatch {
namespace {

using namespace testing;
namespace fmt = format;

const Tree& OldTree() {
  static const Tree tree = {
      {"game.exe", Binary(300000, 1)},
      {"data/level1.pak", Binary(200000, 2)},
      {"data/same.pak", Binary(50000, 3)},
      {"data/gone.pak", Binary(10000, 4)},
      {"readme.txt", "version 1\n"},
  };
  return tree;
}

// Against OldTree this gives three modifies (game.exe, level1.pak, readme.txt), two adds (new.map,
// empty.cfg), one delete (gone.pak) and one unchanged file. That makes six entries in the patch;
// same.pak gets none.
const Tree& NewTree() {
  static const Tree tree = {
      {"game.exe", Edited(OldTree().at("game.exe"), 11)},
      {"data/level1.pak", Edited(OldTree().at("data/level1.pak"), 12)},
      {"data/same.pak", OldTree().at("data/same.pak")},
      {"data/maps/new.map", Binary(30000, 5)},
      {"readme.txt", "version 2\n"},
      {"empty.cfg", ""},
  };
  return tree;
}

// Snapshot lists folders as keys ending in '/' with empty content. Dropping them leaves only
// files, which can be compared with a tree such as NewTree that names files only.
Tree Files(const Tree& t) {
  Tree out;
  for (const auto& [k, v] : t) {
    if (k.back() != '/') out[k] = v;
  }
  return out;
}

// One entry of a container written by hand, for what the builder never writes.
struct RawEntry {
  std::string path;
  std::string content;  // new content of an add or modify
  // An add unless set. A delete gets no payload and no sizes or digests in the table.
  std::uint8_t op = fmt::kOpAdd;
  std::uint32_t mode = 0;
  std::uint64_t oldSize = 0;  // modify: the old size, also the reference range of its one segment
};

// Writes the table, the payload area and the header by hand, in the order the format defines. Each
// add or modify gets exactly one segment, whose zstd frame is compressed at level 1 with no
// prefix. The sizes, digests and checksum are made consistent, so the applier's structural checks
// pass and only the property under test can make it refuse the patch.
std::string Container(const std::vector<RawEntry>& entries) {
  std::string table, payload;
  for (const RawEntry& entry : entries) {
    fmt::EntryHeader_t h;
    h.op = entry.op;
    h.mode = entry.mode;
    h.pathLength = static_cast<std::uint16_t>(entry.path.size());
    if (entry.op != fmt::kOpDelete) {
      const std::string& content = entry.content;
      // Sized for the worst case first, then cut to the bytes ZSTD_compress actually wrote.
      std::string frame(ZSTD_compressBound(content.size()), '\0');
      frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 1));
      unsigned char seg[fmt::kSegmentHeaderSize];
      // The reference range starts at offset 0 and spans oldSize bytes, even though the frame was
      // compressed without that prefix. So a test can claim a large reference range (see
      // SegmentsBeyondTheMemoryBoundAreRefused) without having such an old file.
      fmt::WriteSegmentHeader(seg, {0, entry.oldSize, content.size(), frame.size()});
      h.oldSize = entry.oldSize;
      // A modify with oldSize 0 stands for an existing empty old file, so its old digest must be
      // that of zero bytes. Every other entry leaves oldDigest at 0.
      if (entry.op == fmt::kOpModify && entry.oldSize == 0) h.oldDigest = Digest64("", 0);  // an empty old file
      h.newSize = content.size();
      h.newDigest = Digest64(content.data(), content.size());
      // Offsets count from the start of the payload area. Example: if the first entry's frame is
      // 20 bytes, it gets offset 0 and size 32 + 20 = 52, and the next entry starts at offset 52.
      h.payloadOffset = payload.size();
      h.payloadSize = sizeof seg + frame.size();
      h.segmentCount = 1;
      payload.append(reinterpret_cast<char*>(seg), sizeof seg);
      payload += frame;
    }
    unsigned char e[fmt::kEntryFixedSize];
    fmt::WriteEntryHeader(e, h);
    table.append(reinterpret_cast<char*>(e), sizeof e);
    // The path follows its 64-byte record directly, with no padding and no terminator. The applier
    // finds the next record through pathLength.
    table += entry.path;
  }
  // All 48 header bytes start at zero, so the reserved field is 0 and the checksum field is still
  // zero when Digest64 runs below.
  std::string file(fmt::kHeaderSize, '\0');
  auto* head = reinterpret_cast<unsigned char*>(file.data());
  std::memcpy(head, fmt::kMagic, sizeof fmt::kMagic);
  fmt::Put32(head + fmt::kVersionOffset, fmt::kFormatVersion);
  fmt::Put32(head + fmt::kEntryCountOffset, static_cast<std::uint32_t>(entries.size()));
  fmt::Put64(head + fmt::kTableSizeOffset, table.size());
  fmt::Put64(head + fmt::kPayloadSizeOffset, payload.size());
  file += table + payload;
  // Computed last, over the whole file with the checksum field zero, as the format requires. Any
  // byte changed after this makes the file damaged.
  fmt::Put64(reinterpret_cast<unsigned char*>(file.data()) + fmt::kChecksumOffset,
             Digest64(file.data(), file.size()));
  return file;
}

// An old and a new tree on disk, the patch between them, and a copy of the
// old tree to apply it to.
class PatchTest : public ::testing::Test {
 protected:
  // "work" is a copy of the old tree for the patch to change; "old" and "new" are only the
  // builder's inputs.
  void SetUp() override {
    WriteTree(dir / "old", OldTree());
    WriteTree(dir / "new", NewTree());
    WriteTree(dir / "work", OldTree());
  }
  // Fills `stats` with the builder's counts. EXPECT rather than ASSERT lets it return the path
  // even on failure; the later apply then fails and shows the test as failed.
  std::string Build(BuildOptions_t options = {}) {
    std::string patch = dir / "update.rtp", error;
    EXPECT_TRUE(BuildFolderPatch(dir / "old", dir / "new", patch, options, &stats, &error)) << error;
    return patch;
  }
  // Calls go to Recorder::Callback, so a test that makes a Recording before calling this can read
  // them from rec.recorder afterwards.
  DWORD Apply(const std::string& patch) { return ApplyPatch(patch, work(), &Recorder::Callback); }
  std::string work() const { return dir / "work"; }

  qx::test::TempDir dir;
  BuildStats_t stats;
};

TEST_F(PatchTest, TurnsTheOldTreeIntoTheNewOne) {
  std::string patch = Build();
  EXPECT_EQ(stats.added, 2u);
  EXPECT_EQ(stats.modified, 3u);
  EXPECT_EQ(stats.deleted, 1u);
  EXPECT_EQ(stats.unchanged, 1u);
  Recording rec;
  ASSERT_EQ(Apply(patch), kOk);
  // Comparing files only checks the content. The full snapshot on the next line also catches stray
  // folders, staged files or a Rename.ini.
  EXPECT_EQ(Files(Snapshot(work())), NewTree());
  // Nothing else is left behind: no temporaries, no rename list.
  EXPECT_EQ(Snapshot(work()), Snapshot(dir / "new"));
}

TEST_F(PatchTest, ReportsCountNamesProgressAndCompletion) {
  std::string patch = Build();
  Recording rec;
  ASSERT_EQ(Apply(patch), kOk);
  const auto& calls = rec.recorder.calls;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front().id, kCallbackFileCount);
  // The count callback passes a pointer to the number; six is the number of entries of the patch,
  // since the unchanged same.pak gets none.
  EXPECT_EQ(calls.front().value, 6u);
  // Names arrive with '\' between folders, one per entry, in ascending order of their paths.
  EXPECT_EQ(rec.recorder.Names(), (std::vector<std::string>{"data\\gone.pak", "data\\level1.pak",
                                                            "data\\maps\\new.map", "empty.cfg", "game.exe",
                                                            "readme.txt"}));
  EXPECT_EQ(rec.recorder.Count(kCallbackFileDone), 6);
  // Progress values may repeat but never go back, stay within 0..kProgressMax, and the last one is
  // exactly kProgressMax.
  DWORD last = 0;
  for (const auto& c : calls) {
    if (c.id != kCallbackProgress) continue;
    EXPECT_GE(c.value, last);
    EXPECT_LE(c.value, kProgressMax);
    last = c.value;
  }
  EXPECT_EQ(last, kProgressMax);
  // Each file's name comes before its completion.
  int open = 0;
  for (const auto& c : calls) {
    if (c.id == kCallbackFileName) ++open;
    if (c.id == kCallbackFileDone) --open;
    EXPECT_GE(open, 0);
    EXPECT_LE(open, 1);
  }
  // No entry of this patch is marked deferred, so nothing is staged for the launcher.
  EXPECT_EQ(rec.recorder.Count(kCallbackDelayed), 0);
}

// 9 MiB of work: an idle callback for every 4 MiB of it, however fast the
// workers are against the caller's waits.
TEST_F(PatchTest, LongWorkReportsIdleCallbacks) {
  // A single added 9 MiB file. Level 1 keeps the build short; the apply must still report idle at
  // least twice.
  WriteFile(dir / "new/big.bin", Binary(9 << 20, 9));
  BuildOptions_t fast;
  fast.level = 1;
  std::string patch = Build(fast);
  Recording rec;
  ASSERT_EQ(Apply(patch), kOk);
  EXPECT_GE(rec.recorder.Count(kCallbackIdle), 2);
}

// The builder records the new file's 0755 bits in the patch, and the apply sets them instead of
// keeping the old file's.
TEST_F(PatchTest, KeepsPermissionBits) {
  std::filesystem::permissions(dir / "new/game.exe", std::filesystem::perms(0755));
  std::string patch = Build();
  ASSERT_EQ(Apply(patch), kOk);
  EXPECT_EQ(std::filesystem::status(dir / "work/game.exe").permissions(), std::filesystem::perms(0755));
}

// Every file already has its new content, so each counts as patched. Each of the six entries is
// still reported with a completion.
TEST_F(PatchTest, ApplyingTwiceFindsEverythingPatched) {
  std::string patch = Build();
  ASSERT_EQ(Apply(patch), kOk);
  Recording rec;
  ASSERT_EQ(Apply(patch), kOk);
  EXPECT_EQ(Snapshot(work()), Snapshot(dir / "new"));
  EXPECT_EQ(rec.recorder.Count(kCallbackFileDone), 6);
}

// game.exe already new and gone.pak already removed are both accepted. So a delete whose file is
// missing is not an error.
TEST_F(PatchTest, PartlyReplacedTreeIsFinishedByAnotherApply) {
  std::string patch = Build();
  // As after a stop while files were being moved into place: some new, some old, one deleted.
  WriteFile(dir / "work/game.exe", NewTree().at("game.exe"));
  std::filesystem::remove(dir / "work/data/gone.pak");
  ASSERT_EQ(Apply(patch), kOk);
  EXPECT_EQ(Snapshot(work()), Snapshot(dir / "new"));
}

// Unlike a non-empty file in the way (kNewFileExists in TreeStatesGiveTheirCodes), an empty one is
// taken for an add that was cut short and is overwritten.
TEST_F(PatchTest, EmptyFileWhereOneIsAddedCountsAsAnInterruptedAdd) {
  std::string patch = Build();
  WriteFile(dir / "work/data/maps/new.map", "");
  ASSERT_EQ(Apply(patch), kOk);
  EXPECT_EQ(Snapshot(work()), Snapshot(dir / "new"));
}

// Each callback id in turn returns null: the single count callback at its first call, the others
// at their third. After the loop a plain apply must still succeed, so no aborted run left anything
// in its way.
TEST_F(PatchTest, AbortFromTheCallbackChangesNothing) {
  std::string patch = Build();
  const Tree before = Snapshot(work());
  for (UINT id : {kCallbackFileCount, kCallbackFileName, kCallbackFileDone, kCallbackProgress}) {
    Recording rec;
    rec.recorder.abortId = id;
    rec.recorder.abortAt = id == kCallbackFileCount ? 1 : 3;
    EXPECT_EQ(Apply(patch), kPatchFailed) << "abort at id " << id;
    EXPECT_EQ(Snapshot(work()), before) << "abort at id " << id;
  }
  ASSERT_EQ(Apply(patch), kOk);
  EXPECT_EQ(Snapshot(work()), Snapshot(dir / "new"));
}

// The work runs in a forked child, so the SIGKILL ends only the child.
TEST_F(PatchTest, ProcessKilledMidwayLeavesATreeThatAppliesAgain) {
  std::string patch = Build();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Killed after its fourth file, temporaries on disk.
    static int done = 0;
    // Without captures the lambda converts to the plain function pointer RTPATCH_CALLBACK, which
    // is why the counter is static. The non-null return lets the work go on until the fourth
    // completion.
    auto dying = [](UINT id, LPVOID) -> LPVOID {
      static char go[] = "";
      if (id == kCallbackFileDone && ++done == 4) ::kill(::getpid(), SIGKILL);
      return go;
    };
    // _exit is reached only if the kill did not happen. The parent then sees a normal exit and
    // fails its assertion.
    ApplyPatch(patch, work(), dying);
    ::_exit(1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The killed run must have left something behind. Otherwise the apply that follows would not be
  // shown to clean up a staging folder.
  ASSERT_NE(Snapshot(work()), Snapshot(dir / "old"));  // left-overs of the killed run
  ASSERT_EQ(Apply(patch), kOk);
  EXPECT_EQ(Snapshot(work()), Snapshot(dir / "new"));
}

// The file-size limit is set in a child, so it does not hold for the test process.
TEST_F(PatchTest, WriteFailureChangesNothing) {
  std::string patch = Build();
  const Tree before = Snapshot(work());
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Files may not grow past 100 KB in this process: writing game.exe fails.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ::_exit(static_cast<int>(ApplyPatch(patch, work(), nullptr)));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(static_cast<DWORD>(WEXITSTATUS(status)), kWriteFailed);
  EXPECT_EQ(Snapshot(work()), before);
}

// Files another program changes after they were produced and before they are
// moved into place are caught by the check before the renames.
TEST_F(PatchTest, ProducedFilesChangedBeforeTheRenamesAreRefused) {
  std::string patch = Build();
  const Tree before = Snapshot(work());
  Recording rec;
  int tampered = 0;
  rec.recorder.action = [&](const Recorder& r, UINT id) {
    // Counts only the sixth completion, the last file of the patch.
    if (id != kCallbackFileDone || r.Count(kCallbackFileDone) != 6) return;
    // Every file produced so far waits in a folder the apply made for them.
    for (const auto& e : std::filesystem::recursive_directory_iterator(work())) {
      const std::string rel = e.path().lexically_relative(work()).generic_string();
      // Skips anything already in the old tree, folders, and empty files. What remains are the
      // staged, non-empty produced files.
      if (before.count(rel) || before.count(rel + "/") || !e.is_regular_file() || e.file_size() == 0) continue;
      // The content is replaced by the same number of 'x' bytes, so only the digest check before
      // the renames can notice it.
      WriteFile(e.path().string(), std::string(e.file_size(), 'x'));
      ++tampered;
    }
  };
  EXPECT_EQ(Apply(patch), kVerifyFailed);
  // The four are game.exe, level1.pak, readme.txt and new.map; empty.cfg is left alone because its
  // size is 0.
  EXPECT_EQ(tampered, 4);  // three modified files and the non-empty added one
  EXPECT_EQ(Snapshot(work()), before);
}

// A failure while files are moved into place removes the folders the apply
// made and has not used yet.
TEST(PatchFailure, RenameFailureRemovesTheFoldersTheApplyMade) {
  qx::test::TempDir dir;
  WriteTree(dir / "work", {{"keep.txt", "keep"}});
  // Two adds, one of them in two folders (sub and sub/deeper) that the apply must make itself.
  WriteFile(dir / "p.rtp", Container({{"a.txt", "a"}, {"sub/deeper/new.txt", "new"}}));
  Recording rec;
  rec.recorder.action = [&](const Recorder& r, UINT id) {
    // Another program puts a folder where "a.txt" is to go.
    if (id == kCallbackFileDone && r.Count(kCallbackFileDone) == 2) WriteFile(dir / "work/a.txt/inside", "x");
  };
  EXPECT_EQ(ApplyPatch(dir / "p.rtp", dir / "work", &Recorder::Callback), kRenameFailed);
  // Neither added file is in place, and sub is gone with its subfolder. The folder the other
  // program made stays as it is.
  EXPECT_EQ(Snapshot(dir / "work"), (Tree{{"keep.txt", "keep"}, {"a.txt/", ""}, {"a.txt/inside", "x"}}));
}

// The state of the tree decides the result; a failing apply changes nothing.
TEST_F(PatchTest, TreeStatesGiveTheirCodes) {
  std::string patch = Build();
  const struct {
    const char* what;
    void (*arrange)(const std::string& work);
    DWORD code;
    UINT callback;  // expected extra callback, 0 for none
  } cases[] = {
      {"file to patch missing", [](const std::string& w) { std::filesystem::remove(w + "/game.exe"); },
       kOldFileMissing, kCallbackMissingFile},
      {"file to patch changed", [](const std::string& w) { WriteFile(w + "/game.exe", "something else"); },
       kContentMismatch, 0},
      {"file to patch has old size, other bytes",
       [](const std::string& w) { WriteFile(w + "/readme.txt", "version 3\n"); }, kContentMismatch, 0},
      {"file to delete changed", [](const std::string& w) { WriteFile(w + "/data/gone.pak", "mine"); },
       kContentMismatch, 0},
      {"file to add exists", [](const std::string& w) { WriteFile(w + "/data/maps/new.map", "user map"); },
       kNewFileExists, 0},
      {"file to patch is a folder",
       [](const std::string& w) {
         // A folder where the file to patch should be is not a plain file, hence
         // kOldFileOpenFailed.
         std::filesystem::remove(w + "/readme.txt");
         std::filesystem::create_directory(w + "/readme.txt");
       },
       kOldFileOpenFailed, 0},
      {"folder of a new file is a file", [](const std::string& w) { WriteFile(w + "/data/maps", "x"); },
       kNewFileOpenFailed, 0},
  };
  for (const auto& c : cases) {
    qx::test::TempDir fresh;
    WriteTree(fresh.str(), OldTree());
    c.arrange(fresh.str());
    const Tree before = Snapshot(fresh.str());
    Recording rec;
    EXPECT_EQ(ApplyPatch(patch, fresh.str(), &Recorder::Callback), c.code) << c.what;
    EXPECT_EQ(Snapshot(fresh.str()), before) << c.what;
    if (c.callback) {
      EXPECT_EQ(rec.recorder.Count(c.callback), 1) << c.what;
    }
  }
}

// The successful quoted case is last, so every earlier case runs against the untouched work
// folder.
TEST_F(PatchTest, CommandLineAndLocationCodes) {
  std::string patch = Build();
  WriteFile(dir / "afile", "x");
  const Tree before = Snapshot(work());
  const struct {
    std::string line;
    DWORD code;
  } cases[] = {
      {"", kIllegalOption},
      {"   ", kIllegalOption},
      {"-v " + patch, kIllegalOption},
      {patch + " " + work() + " extra", kTooManyArguments},
      {dir / "missing.rtp", kPatchNotFound},
      {dir / "nofolder/x.rtp", kPatchNotFound},
      {dir.str(), kPatchOpenFailed},
      {patch + " " + (dir / "nowhere"), kUpdateFolderMissing},
      {patch + " " + (dir / "afile"), kUpdateFolderInvalid},
      {"\"" + patch + "\" \"" + work() + "\"", kOk},
  };
  for (const auto& c : cases) {
    // A null callback is passed; the codes alone are checked.
    EXPECT_EQ(ApplyCommandLine(c.line.c_str(), nullptr), c.code) << c.line;
    if (c.code != kOk) {
      // Only failing lines must leave the folder as it was. The quoted line is meant to patch it.
      EXPECT_EQ(Snapshot(work()), before) << c.line;
    }
  }
  // A null command line counts as an empty one.
  EXPECT_EQ(ApplyCommandLine(nullptr, nullptr), kIllegalOption);
  // The last case applied the patch, so the work folder is now the new tree.
  EXPECT_EQ(Snapshot(work()), Snapshot(dir / "new"));
}

// Every damaged patch is refused before any file is named, and the folder stays unchanged.
// Callback 14 comes once, but only for kCorrupt.
TEST_F(PatchTest, DamagedPatchIsRefusedBeforeAnythingChanges) {
  const std::string patch = Build();
  const std::string good = ReadFile(patch);
  const Tree before = Snapshot(work());
  auto check = [&](const std::string& bytes, DWORD code, const std::string& what) {
    WriteFile(dir / "bad.rtp", bytes);
    Recording rec;
    EXPECT_EQ(ApplyPatch(dir / "bad.rtp", work(), &Recorder::Callback), code) << what;
    EXPECT_EQ(rec.recorder.Count(kCallbackInvalidPatch), code == kCorrupt ? 1 : 0) << what;
    EXPECT_EQ(rec.recorder.Count(kCallbackFileName), 0) << what;
    EXPECT_EQ(Snapshot(work()), before) << what;
  };
  // Flips one bit in the magic, the entry count, the table size and the checksum. It also flips
  // one in the first entry's fixed part, one 70 bytes past the header, one mid-file and the last
  // byte. The checksum covers the whole file, so a flip anywhere must be caught.
  for (std::size_t at : {std::size_t{0}, std::size_t{13}, std::size_t{20}, std::size_t{35}, fmt::kHeaderSize + 3,
                         fmt::kHeaderSize + 70, good.size() / 2, good.size() - 1}) {
    std::string bad = good;
    bad[at] ^= 0x01;
    check(bad, kCorrupt, "flipped byte at " + std::to_string(at));
  }
  // From no bytes, through just a header, to one byte short. The size then differs from 48 + table
  // size + payload size.
  for (std::size_t length : {std::size_t{0}, std::size_t{10}, fmt::kHeaderSize, good.size() / 2, good.size() - 1}) {
    check(good.substr(0, length), kCorrupt, "cut to " + std::to_string(length));
  }
  check(good + "x", kCorrupt, "trailing byte");
  check("just some text that is not a patch at all, long enough for a header.\n", kCorrupt, "text file");

  std::string later = good;  // a format version this library does not know
  // The checksum is not recomputed, yet kIncompatible is expected and not kCorrupt. So the version
  // is checked before the checksum.
  fmt::Put32(reinterpret_cast<unsigned char*>(later.data()) + fmt::kVersionOffset, fmt::kFormatVersion + 1);
  check(later, kIncompatible, "newer version");
}

TEST(PatchSafety, PathsLeavingTheFolderAreRefused) {
  qx::test::TempDir dir;
  WriteTree(dir / "root/work", {{"keep.txt", "keep"}});
  const std::string work = dir / "root/work";
  // A well-formed container with a harmless entry applies; the same with an unsafe one is invalid.
  WriteFile(dir / "ok.rtp", Container({{"sub/fine.txt", "fine"}}));
  EXPECT_EQ(ApplyPatch(dir / "ok.rtp", work, nullptr), kOk);
  EXPECT_EQ(ReadFile(work + "/sub/fine.txt"), "fine");

  const Tree before = Snapshot(dir.str());
  // Covers a parent step, a parent below a folder, an absolute path, '\' separators and a drive
  // prefix. It also covers an empty component, a "." component, a trailing '/' and a bare "..".
  for (const char* path : {"../evil.txt", "sub/../../evil.txt", "/tmp/evil.txt", "sub\\..\\..\\evil.txt",
                           "C:evil.txt", "sub//evil.txt", "./evil.txt", "sub/", ".."}) {
    // Each unsafe path follows a harmless first entry. The patch must be refused before first.txt
    // is written anywhere.
    WriteFile(dir / "bad.rtp", Container({{"first.txt", "1"}, {path, "evil"}}));
    Recording rec;
    EXPECT_EQ(ApplyPatch(dir / "bad.rtp", work, &Recorder::Callback), kCorrupt) << path;
    EXPECT_EQ(rec.recorder.Count(kCallbackInvalidPatch), 1) << path;
    // Removed before the snapshot, which then covers the whole scratch folder including the parent
    // of work.
    std::filesystem::remove(dir / "bad.rtp");
    EXPECT_EQ(Snapshot(dir.str()), before) << path;
  }
  // The two names differ only in letter case and count as one file named twice.
  WriteFile(dir / "bad.rtp", Container({{"Same.txt", "1"}, {"same.TXT", "2"}}));
  EXPECT_EQ(ApplyPatch(dir / "bad.rtp", work, nullptr), kCorrupt) << "one file named twice";
}

TEST(PatchSafety, SymbolicLinksAreNotFollowed) {
  qx::test::TempDir dir;
  WriteTree(dir / "outside", {{"victim.txt", "victim"}});
  WriteTree(dir / "work", {{"plain.txt", "plain"}});
  // A folder link and a file link inside the work folder, both pointing outside it.
  std::filesystem::create_directory_symlink(dir / "outside", dir / "work/linkdir");
  std::filesystem::create_symlink(dir / "outside/victim.txt", dir / "work/linkfile.txt");
  const Tree outside = Snapshot(dir / "outside");
  const struct {
    const char* path;
    DWORD code;
  } cases[] = {
      {"linkdir/victim.txt", kNewFileOpenFailed},
      {"linkdir/new.txt", kNewFileOpenFailed},
      {"linkfile.txt", kNewFileExists},
  };
  for (const auto& c : cases) {
    WriteFile(dir / "p.rtp", Container({{c.path, "evil"}}));
    EXPECT_EQ(ApplyPatch(dir / "p.rtp", dir / "work", nullptr), c.code) << c.path;
    EXPECT_EQ(Snapshot(dir / "outside"), outside) << c.path;
  }
  // A modify or delete through a link is refused as well.
  WriteTree(dir / "a", {{"linkfile.txt", "victim"}});
  WriteTree(dir / "b", {{"linkfile.txt", "changed"}});
  std::string error;
  // The old file's content equals the victim's. If the link were followed, the content check would
  // pass, so only the link refusal stops the modify.
  ASSERT_TRUE(BuildFolderPatch(dir / "a", dir / "b", dir / "m.rtp", {}, nullptr, &error)) << error;
  EXPECT_EQ(ApplyPatch(dir / "m.rtp", dir / "work", nullptr), kOldFileOpenFailed);
  EXPECT_EQ(Snapshot(dir / "outside"), outside);
}

// Temporary files go where no entry and no file of the user can be: an entry
// named like another entry's temporary, in either order, and a user's own file
// of such a name stay what they are, whether the apply succeeds or fails.
TEST(PatchSafety, TemporaryFilesCollideWithNoEntryOrUserFile) {
  const struct {
    const char* what;
    std::vector<RawEntry> entries;
    Tree user;  // the folder before
    DWORD code;
    Tree after;
  } cases[] = {
      {"entry named like another's temporary", {{"X", "first"}, {"X.rtptmp", "second"}}, {}, kOk,
       {{"X", "first"}, {"X.rtptmp", "second"}}},
      {"the same in the other order", {{"X.rtptmp", "second"}, {"X", "first"}}, {}, kOk,
       {{"X", "first"}, {"X.rtptmp", "second"}}},
      {"user's file named like a temporary, success", {{"X", "first"}}, {{"X.rtptmp", "mine"}}, kOk,
       {{"X", "first"}, {"X.rtptmp", "mine"}}},
      {"user's file named like a temporary, failure", {{"X", "first"}, {"Y", "new Y"}},
       {{"X.rtptmp", "mine"}, {"Y", "user's Y"}}, kNewFileExists, {{"X.rtptmp", "mine"}, {"Y", "user's Y"}}},
      {"user's folder named like a staging folder", {{"X", "first"}}, {{".rtpatch:00000000/notes", "mine"}}, kOk,
       {{"X", "first"}, {".rtpatch:00000000/", ""}, {".rtpatch:00000000/notes", "mine"}}},
  };
  for (const auto& c : cases) {
    qx::test::TempDir dir;
    WriteTree(dir / "work", c.user);
    WriteFile(dir / "p.rtp", Container(c.entries));
    EXPECT_EQ(ApplyPatch(dir / "p.rtp", dir / "work", nullptr), c.code) << c.what;
    EXPECT_EQ(Snapshot(dir / "work"), c.after) << c.what;
  }
}

// A folder inside the updated one may be another file system (a mount
// point); its files are still moved into place by renames, and nothing is
// left behind there either.
TEST(PatchPlaces, FolderOnAnotherFileSystemIsUpdated) {
  qx::test::TempDir dir;
  const Tree oldTree = {{"game.exe", Binary(20000, 1)}, {"data/level.pak", Binary(30000, 2)}};
  Tree newTree = oldTree;
  newTree["game.exe"] = Edited(oldTree.at("game.exe"), 3);
  newTree["data/level.pak"] = Edited(oldTree.at("data/level.pak"), 4);
  newTree["data/maps/new.map"] = "new map";
  WriteTree(dir / "old", oldTree);
  WriteTree(dir / "new", newTree);
  std::string error;
  ASSERT_TRUE(BuildFolderPatch(dir / "old", dir / "new", dir / "p.rtp", {}, nullptr, &error)) << error;
  WriteTree(dir / "work", {{"data/", ""}});
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The mount happens in a child because it needs a mount namespace of its own.
  if (child == 0) {
    // A mount of its own, seen by this process only and gone with it.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("none", (dir / "work/data").c_str(), "tmpfs", 0, nullptr) != 0) {
      ::_exit(77);
    }
    // Written after the mount, so the files under data lie on the tmpfs while the rest of work
    // lies on the test's file system.
    WriteTree(dir / "work", oldTree);
    const DWORD rc = ApplyPatch(dir / "p.rtp", dir / "work", nullptr);
    // Masking with 0x3f keeps the code within 0..63, so it cannot be confused with 64.
    // kPatchFailed (0x8001), for example, shows as 1.
    if (rc != kOk) ::_exit(static_cast<int>(rc & 0x3f));
    ::_exit(Snapshot(dir / "work") == Snapshot(dir / "new") ? 0 : 64);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount of a file system allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "result code (64: the tree differs from the new one)";
}

// A name that is a file in one entry and a folder in another can never be
// applied whole; such a patch is refused before anything changes.
TEST(PatchSafety, FileAndFolderOfOneNameAreRefused) {
  const struct {
    const char* what;
    std::vector<RawEntry> entries;
  } cases[] = {
      {"file, then a file below it", {{"pc", "file"}, {"pc/inner", "inner"}}},
      {"file below, then the file", {{"pc/inner", "inner"}, {"pc", "file"}}},
      {"letter case differs", {{"PC", "file"}, {"pc/inner", "inner"}}},
      {"deeper", {{"a/b", "file"}, {"A/B/c/d", "deeper"}}},
      {"deleted file, added below it", {{"pc", "", fmt::kOpDelete}, {"pc/inner", "inner"}}},
  };
  for (const auto& c : cases) {
    qx::test::TempDir dir;
    WriteTree(dir / "work", {{"keep.txt", "keep"}});
    WriteFile(dir / "p.rtp", Container(c.entries));
    Recording rec;
    EXPECT_EQ(ApplyPatch(dir / "p.rtp", dir / "work", &Recorder::Callback), kCorrupt) << c.what;
    EXPECT_EQ(rec.recorder.Count(kCallbackInvalidPatch), 1) << c.what;
    EXPECT_EQ(rec.recorder.Count(kCallbackFileName), 0) << c.what;
    EXPECT_EQ(Snapshot(dir / "work"), (Tree{{"keep.txt", "keep"}})) << c.what;
  }
  // Nor does the builder make one: a file that becomes a folder is an error.
  qx::test::TempDir dir;
  WriteTree(dir / "old", {{"pc", "file"}});
  // The new tree turns the file "pc" into a folder "PC" (letter case ignored). The builder must
  // refuse, name the path in its error, and leave no patch file.
  WriteTree(dir / "new", {{"PC/inner", "inner"}});
  std::string error;
  EXPECT_FALSE(BuildFolderPatch(dir / "old", dir / "new", dir / "p.rtp", {}, nullptr, &error));
  EXPECT_NE(error.find("pc"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "p.rtp"));
}

// Only regular files are opened: a named pipe (whose open would wait for a
// writer) given as the patch or lying where a file is to be patched is refused
// at once.
TEST(PatchSafety, OnlyRegularFilesAreOpened) {
  qx::test::TempDir dir;
  WriteTree(dir / "old", {{"a.dat", "old a"}});
  WriteTree(dir / "new", {{"a.dat", "new a"}});
  std::string error;
  ASSERT_TRUE(BuildFolderPatch(dir / "old", dir / "new", dir / "p.rtp", {}, nullptr, &error)) << error;
  std::filesystem::create_directory(dir / "work");
  // Two named pipes: one given as the patch, one lying where a.dat should be patched.
  ASSERT_EQ(::mkfifo((dir / "pipe.rtp").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "work/a.dat").c_str(), 0600), 0);
  const struct {
    std::string patch;
    DWORD code;
  } cases[] = {
      {dir / "pipe.rtp", kPatchOpenFailed},
      {dir / "p.rtp", kOldFileOpenFailed},
  };
  for (const auto& c : cases) {
    // In a child that a blocked open cannot hold forever.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::alarm(20);
      ::_exit(static_cast<int>(ApplyPatch(c.patch, dir / "work", nullptr)));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << c.patch << ": the apply hung";
    EXPECT_EQ(static_cast<DWORD>(WEXITSTATUS(status)), c.code) << c.patch;
  }
}

// Permission bits come from the patch or the old file, but never the setuid,
// setgid or sticky bit.
TEST(PatchSafety, SpecialModeBitsAreNeverSet) {
  const struct {
    std::uint32_t patchMode;  // 0: keep the old file's
    mode_t oldMode;           // 0: no old file (an add)
    mode_t expected;
  } cases[] = {
      {04755, 0, 0755}, {02750, 0, 0750}, {01777, 0, 0777}, {06711, 0, 0711}, {0, 04755, 0755}, {04700, 0644, 0700},
  };
  for (const auto& c : cases) {
    qx::test::TempDir dir;
    std::filesystem::create_directory(dir / "work");
    RawEntry entry{"tool.bin", "new tool", fmt::kOpAdd, c.patchMode};
    if (c.oldMode) {
      // A modify from an empty old file: no reference, the old mode is there to keep.
      entry.op = fmt::kOpModify;
      WriteFile(dir / "work/tool.bin", "");
      ASSERT_EQ(::chmod((dir / "work/tool.bin").c_str(), c.oldMode), 0);
    }
    WriteFile(dir / "p.rtp", Container({entry}));
    ASSERT_EQ(ApplyPatch(dir / "p.rtp", dir / "work", nullptr), kOk) << std::oct << c.patchMode << " " << c.oldMode;
    struct stat st;
    ASSERT_EQ(::stat((dir / "work/tool.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << std::oct << c.patchMode << " " << c.oldMode;
    EXPECT_EQ(ReadFile(dir / "work/tool.bin"), "new tool");
  }
}

// Segments larger than any the builder makes would let a patch claim more
// memory than the library promises; they are refused before anything is read.
TEST(PatchSafety, SegmentsBeyondTheMemoryBoundAreRefused) {
  // Exactly kMaxSegmentSize (32 MiB) of zero bytes: the largest segment the applier accepts.
  const std::string largest(fmt::kMaxSegmentSize, '\0');
  const struct {
    const char* what;
    RawEntry entry;
    DWORD code;
  } cases[] = {
      {"largest segment", {"big.bin", largest}, kOk},
      {"one byte more", {"big.bin", largest + "x"}, kCorrupt},
      {"reference range beyond the limit", {"big.bin", "new", fmt::kOpModify, 0, fmt::kMaxReferenceSize + 1}, kCorrupt},
  };
  for (const auto& c : cases) {
    qx::test::TempDir dir;
    std::filesystem::create_directory(dir / "work");
    WriteFile(dir / "p.rtp", Container({c.entry}));
    EXPECT_EQ(ApplyPatch(dir / "p.rtp", dir / "work", nullptr), c.code) << c.what;
    if (c.code != kOk) {
      // A refused patch must leave the work folder empty.
      EXPECT_TRUE(std::filesystem::is_empty(dir / "work")) << c.what;
    }
  }
}

TEST(PatchNames, LetterCaseAndSeparatorsOfTheTreeDoNotMatter) {
  qx::test::TempDir dir;
  WriteTree(dir / "old", {{"Data/Level.pak", Binary(20000, 1)}, {"Old.txt", "x"}});
  WriteTree(dir / "new", {{"Data/Level.pak", Edited(Binary(20000, 1), 2)}});
  // The work tree differs from the builder's trees only in letter case.
  WriteTree(dir / "work", {{"DATA/level.PAK", Binary(20000, 1)}, {"old.TXT", "x"}});
  std::string error;
  ASSERT_TRUE(BuildFolderPatch(dir / "old", dir / "new", dir / "p.rtp", {}, nullptr, &error)) << error;
  ASSERT_EQ(ApplyPatch(dir / "p.rtp", dir / "work", nullptr), kOk);
  // Old.txt is deleted as old.TXT, and the modify updates DATA/level.PAK under the user's own
  // spelling, which the folder keeps.
  EXPECT_EQ(Snapshot(dir / "work"), (Tree{{"DATA/", ""}, {"DATA/level.PAK", Edited(Binary(20000, 1), 2)}}));
}

// Checking the names of a large patch takes time in proportion to their
// number, and the caller's window is kept alive meanwhile.
TEST(PatchNames, ManyEntriesReachTheFirstCallbacksQuickly) {
  qx::test::TempDir dir;
  std::vector<RawEntry> entries;
  for (int i = 0; i < 60000; ++i) {
    // 60000 deletes in 600 folders of 100 each. None of the files exists, but the apply stops at
    // the count callback anyway.
    entries.push_back({FormatString("f%03d/e%05d.dat", i / 100, i), "", fmt::kOpDelete});
  }
  WriteFile(dir / "many.rtp", Container(entries));
  std::filesystem::create_directory(dir / "work");
  Recording rec;
  // Aborting at the first count callback means only the checking of the names, done before that
  // callback, is timed.
  rec.recorder.abortId = kCallbackFileCount;
  rec.recorder.abortAt = 1;
  using Clock = std::chrono::steady_clock;
  // Taken before the apply, so the first gap measured is the one from the start to the first
  // callback.
  Clock::time_point last = Clock::now();
  double longestGap = 0;
  rec.recorder.action = [&](const Recorder&, UINT) {
    const Clock::time_point now = Clock::now();
    longestGap = std::max(longestGap, std::chrono::duration<double>(now - last).count());
    last = now;
  };
  EXPECT_EQ(ApplyPatch(dir / "many.rtp", dir / "work", &Recorder::Callback), kPatchFailed);
  ASSERT_FALSE(rec.recorder.calls.empty());
  EXPECT_EQ(rec.recorder.calls.back().id, kCallbackFileCount);
  EXPECT_EQ(rec.recorder.calls.back().value, 60000u);
  EXPECT_GE(rec.recorder.Count(kCallbackIdle), 1) << "no idle callback while the names were checked";
  // The longest pause between two callbacks, or from the start to the first one, must stay under
  // two seconds.
  EXPECT_LT(longestGap, 2.0) << "seconds without a callback";
}

TEST(FilePatch, TurnsTmpDatIntoTheNewBlob) {
  qx::test::TempDir dir;
  const std::string oldBlob = Binary(40000, 7), newBlob = Edited(oldBlob, 8);
  WriteFile(dir / "old.bin", oldBlob);
  WriteFile(dir / "new.bin", newBlob);
  WriteFile(dir / "empty.bin", "");
  std::string error;
  ASSERT_TRUE(BuildFilePatch(dir / "old.bin", dir / "new.bin", dir / "blob.rtp", {}, nullptr, &error)) << error;
  // Three file patches: from a real old file, from an empty one, and from a file that does not
  // exist.
  ASSERT_TRUE(BuildFilePatch(dir / "empty.bin", dir / "new.bin", dir / "fresh.rtp", {}, nullptr, &error)) << error;
  ASSERT_TRUE(BuildFilePatch(dir / "absent.bin", dir / "new.bin", dir / "fresh2.rtp", {}, nullptr, &error)) << error;

  const struct {
    const char* patch;
    const char* tmpBefore;  // nullptr: no "tmp.dat"
    DWORD code;
  } cases[] = {
      {"blob.rtp", "old", kOk},
      {"blob.rtp", "new", kOk},
      {"blob.rtp", nullptr, kOldFileMissing},
      {"blob.rtp", "other", kContentMismatch},
      {"fresh.rtp", nullptr, kOk},   // a key without a blob: no "tmp.dat" at all
      {"fresh.rtp", "", kOk},        // an empty blob
      {"fresh2.rtp", nullptr, kOk},
  };
  for (const auto& c : cases) {
    qx::test::TempDir work;
    if (c.tmpBefore) {
      std::string content = c.tmpBefore;
      WriteFile(work / "tmp.dat", content == "old" ? oldBlob : content == "new" ? newBlob : content);
    }
    const Tree before = Snapshot(work.str());
    EXPECT_EQ(ApplyPatch(dir / c.patch, work.str(), nullptr), c.code) << c.patch << " " << (c.tmpBefore ? c.tmpBefore : "-");
    if (c.code == kOk) {
      // Each successful case leaves exactly tmp.dat with the new content; a failing one leaves the
      // folder as it was.
      EXPECT_EQ(Snapshot(work.str()), (Tree{{"tmp.dat", newBlob}}));
    } else {
      EXPECT_EQ(Snapshot(work.str()), before);
    }
  }
}

TEST(FilePatch, BlobsInMemoryMakeTheSamePatch) {
  qx::test::TempDir dir;
  const std::string oldBlob = Binary(30000, 3), newBlob = Edited(oldBlob, 4);
  std::string patch, error;
  const struct {
    std::string old;
    const char* tmpBefore;
  } cases[] = {{oldBlob, "old"}, {"", nullptr}};
  for (const auto& c : cases) {
    ASSERT_TRUE(BuildBlobPatch(c.old, newBlob, patch, {}, &error)) << error;
    qx::test::TempDir work;
    WriteFile(work / "patch.rtp", patch);
    if (c.tmpBefore) WriteFile(work / "tmp.dat", c.old);
    ASSERT_EQ(ApplyPatch(work / "patch.rtp", work.str(), nullptr), kOk);
    EXPECT_EQ(ReadFile(work / "tmp.dat"), newBlob);
  }
}

TEST(FilePatch, LargeFilesAreSplitIntoBoundedSegments) {
  qx::test::TempDir dir;
  std::string oldBig = Binary(1 << 20, 21);
  std::string newBig = Edited(oldBig, 22);
  newBig.insert(100000, Binary(30000, 23));
  newBig.erase(700000, 20000);
  WriteFile(dir / "old.bin", oldBig);
  WriteFile(dir / "new.bin", newBig);
  BuildOptions_t options;
  // 64 KiB segments split the file into many of them. Each may refer only to a bounded part of the
  // old file.
  options.segmentSize = 64 << 10;
  BuildStats_t stats;
  std::string error;
  ASSERT_TRUE(BuildFilePatch(dir / "old.bin", dir / "new.bin", dir / "p.rtp", options, &stats, &error, "big.bin"))
      << error;
  const std::string patch = ReadFile(dir / "p.rtp");
  // A file patch has one entry, so its fixed part starts right after the header.
  const auto entry = fmt::ReadEntryHeader(reinterpret_cast<const unsigned char*>(patch.data()) + fmt::kHeaderSize);
  // One segment per started 64 KiB of new bytes. A new file of 1,058,576 bytes, for instance,
  // would give (1,058,576 + 65,535) / 65,536 = 17.
  EXPECT_EQ(entry.segmentCount, (newBig.size() + options.segmentSize - 1) / options.segmentSize);
  EXPECT_LT(stats.patchSize, 100000u);  // the references still find the unchanged bytes
  WriteFile(dir / "work/big.bin", oldBig);
  ASSERT_EQ(ApplyPatch(dir / "p.rtp", dir / "work", nullptr), kOk);
  EXPECT_EQ(ReadFile(dir / "work/big.bin"), newBig);
}

TEST(DeferredPatch, BusyTargetIsStagedForTheLauncher) {
  qx::test::TempDir dir;
  WriteTree(dir / "old", {{"Quorvex.exe", Binary(5000, 1)}, {"data.pak", "old data"}});
  WriteTree(dir / "new", {{"Quorvex.exe", Binary(5000, 2)}, {"data.pak", "new data"}});
  BuildOptions_t options;
  // Named in lower case; the match with "Quorvex.exe" ignores letter case.
  options.deferred = {"quorvex.exe"};
  std::string error;
  ASSERT_TRUE(BuildFolderPatch(dir / "old", dir / "new", dir / "p.rtp", options, nullptr, &error)) << error;

  // Not busy: replaced at once.
  WriteTree(dir / "idle", {{"Quorvex.exe", Binary(5000, 1)}, {"data.pak", "old data"}});
  ASSERT_EQ(ApplyPatch(dir / "p.rtp", dir / "idle", nullptr), kOk);
  EXPECT_EQ(Snapshot(dir / "idle"), Snapshot(dir / "new"));

  // Busy (a lock held on it, as a running program holds its file): staged beside it.
  WriteTree(dir / "busy", {{"Quorvex.exe", Binary(5000, 1)}, {"data.pak", "old data"}});
  int fd = ::open((dir / "busy/Quorvex.exe").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  // An open-file-description lock conflicts even with locks the same process takes through another
  // open file description. So the applier, in this very process, sees the file as busy. l_len 0
  // covers the whole file.
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  // The second apply must not list the file in Rename.ini twice, and it reports callback 26 again.
  for (int round = 0; round < 2; ++round) {  // a second apply lists the file once
    Recording rec;
    ASSERT_EQ(ApplyPatch(dir / "p.rtp", dir / "busy", &Recorder::Callback), kOk);
    EXPECT_EQ(rec.recorder.Count(kCallbackDelayed), 1);
    // The busy file keeps its old content, the new one waits beside it, and data.pak is replaced
    // at once. Rename.ini uses CRLF line ends.
    EXPECT_EQ(Snapshot(dir / "busy"), (Tree{{"Quorvex.exe", Binary(5000, 1)},
                                           {"Quorvex.exe.rtpnew", Binary(5000, 2)},
                                           {"data.pak", "new data"},
                                           {"Rename.ini", "[Rename]\r\nQuorvex.exe.rtpnew=Quorvex.exe\r\n"}}));
  }
  ::close(fd);
}

TEST(Builder, RefusesWhatItCannotRepresent) {
  qx::test::TempDir dir;
  WriteTree(dir / "a", {{"x.txt", "1"}});
  // The names "X.txt" and "x.TXT" differ only in letter case.
  WriteTree(dir / "b", {{"X.txt", "1"}, {"x.TXT", "2"}});
  WriteTree(dir / "c", {{"y.txt", "1"}});
  std::filesystem::create_symlink("y.txt", dir / "c/link");
  std::string error;
  EXPECT_FALSE(BuildFolderPatch(dir / "a", dir / "b", dir / "p.rtp", {}, nullptr, &error));
  EXPECT_NE(error.find("letter case"), std::string::npos) << error;
  EXPECT_FALSE(BuildFolderPatch(dir / "a", dir / "c", dir / "p.rtp", {}, nullptr, &error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
  EXPECT_FALSE(BuildFolderPatch(dir / "a", dir / "missing", dir / "p.rtp", {}, nullptr, &error));
  EXPECT_FALSE(BuildFilePatch(dir / "a/x.txt", dir / "missing", dir / "p.rtp", {}, nullptr, &error));
  // The entry name "../x" would point outside the folder.
  EXPECT_FALSE(BuildFilePatch(dir / "a/x.txt", dir / "a/x.txt", dir / "p.rtp", {}, nullptr, &error, "../x"));
  // None of the refused builds leaves a patch or its temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "p.rtp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "p.rtp.tmp"));
}

// The applier reads every patch the builder has made and makes: one kept from
// before the builder set zstd's parameters itself (plain level 16, in
// platform/rtpatch/testing), and the builder's patches with its default and
// other settings, in segments that each refer to a part of the old file.
TEST_F(PatchTest, PatchesOfEveryBuilderSettingApply) {
  const struct {
    const char* name;
    const char* settings;  // for ParseZstdSettings; nullptr: the kept patch
  } cases[] = {
      {"kept from the builder with plain level 16", nullptr},
      {"the default", ""},
      {"plain level 3", "plain,level=3"},
      {"optimal parser, small tables", "plain,level=16,chainLog=20,hashLog=20"},
      {"no long-distance matching", "ldm=0"},
      {"every long-distance parameter", "ldmHashLog=16,ldmMinMatch=16,ldmBucketSizeLog=4,ldmHashRateLog=4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The kept patch comes from the source tree. Every other case builds its own with 64 KiB
    // segments, so each segment refers to only a part of the old file.
    std::string patch = QX_SOURCE_DIR "/platform/rtpatch/testing/built_at_plain_level16.rtp";
    if (c.settings) {
      BuildOptions_t options;
      options.segmentSize = 64 << 10;
      std::string error;
      // The empty string stands for the default settings, so it is not parsed.
      if (*c.settings) {
        ASSERT_TRUE(ParseZstdSettings(c.settings, options.level, options.tuning, &error)) << error;
      }
      patch = Build(options);
    }
    // Rebuilt for each case, since the previous case patched it.
    std::filesystem::remove_all(work());
    WriteTree(work(), OldTree());
    ASSERT_EQ(Apply(patch), kOk);
    EXPECT_EQ(Snapshot(work()), Snapshot(dir / "new"));
  }
}

TEST(Builder, ZstdSettingsAreReadOrRefusedWhole) {
  const struct {
    const char* text;
    const char* result;  // ZstdSettingsText afterwards, from level 16 with no tuning; nullptr: refused
    const char* error;   // a piece of the message when refused
  } cases[] = {
      {"level=12", "level=12,ldm=1", ""},
      {"strategy=btopt,hashLog=20,chainLog=21", "level=16,strategy=btopt,hashLog=20,chainLog=21,ldm=1", ""},
      {"strategy=5,searchLog=3,minMatch=4,targetLength=64", "level=16,strategy=lazy2,searchLog=3,minMatch=4,targetLength=64,ldm=1", ""},
      {"ldm=0", "level=16,ldm=0", ""},
      {"hashLog=20,plain,level=3", "level=3,ldm=1", ""},
      {"ldmMinMatch=32,ldmHashRateLog=5", "level=16,ldmMinMatch=32,ldmHashRateLog=5,ldm=1", ""},
      {"hashLog=31", nullptr, "'hashLog=31' is out of range"},
      {"level=0", nullptr, "out of range"},
      {"strategy=fastest", nullptr, "out of range"},
      {"level=12,bogus=1", nullptr, "'bogus=1' is not a zstd setting"},
      {"level", nullptr, "out of range"},
      {"", nullptr, "is not a zstd setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsing starts from level 16 and no tuning, so a refusal can be checked by finding both
    // unchanged.
    int level = 16;
    ZstdTuning_t tuning;
    std::string error;
    const bool read = ParseZstdSettings(c.text, level, tuning, &error);
    EXPECT_EQ(read, c.result != nullptr) << error;
    if (read) {
      EXPECT_EQ(ZstdSettingsText(level, tuning), c.result);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(level, 16) << "nothing changed";
      EXPECT_EQ(tuning, ZstdTuning_t{});
    }
  }
}

TEST(Builder, EachReferenceSizeGetsItsOwnSettings) {
  // Every segment of this file refers to 192 KiB of the old one.
  qx::test::TempDir dir;
  // With 64 KiB segments, each segment refers to 192 KiB of this 1 MiB file, three segments'
  // worth.
  const std::string oldFile = Binary(1 << 20, 31);
  WriteFile(dir / "old.bin", oldFile);
  WriteFile(dir / "new.bin", Edited(oldFile, 32));
  auto build = [&](int level, const ZstdTuning_t& tuning, std::uint64_t tunedReference, std::uint64_t largeReference) {
    BuildOptions_t options;
    options.level = level;
    options.tuning = tuning;
    options.tunedReference = tunedReference;
    options.largeReference = largeReference;
    options.largeLevel = 3;
    options.segmentSize = 64 << 10;
    std::string error;
    EXPECT_TRUE(BuildFilePatch(dir / "old.bin", dir / "new.bin", dir / "p.rtp", options, nullptr, &error)) << error;
    return ReadFile(dir / "p.rtp");
  };
  // Strategy 7 is zstd's btopt, with small tables, so the tuned patch differs from plain level 9.
  const ZstdTuning_t tuning = {.strategy = 7, .hashLog = 12, .chainLog = 12};
  const std::string tuned = build(9, tuning, 0, 0), level9 = build(9, {}, 0, 0), level3 = build(3, {}, 0, 0);
  // The three reference patches must differ, or the cases below could not tell which settings were
  // used.
  ASSERT_NE(tuned, level9);
  ASSERT_NE(level9, level3);
  ASSERT_NE(tuned, level3);
  // 100 KiB lies below the 192 KiB reference range and 1 MiB above it. A bound of 0 means no
  // bound.
  const std::uint64_t below = 100 << 10, above = 1 << 20;
  const struct {
    const char* name;
    std::uint64_t tunedReference, largeReference;
    const std::string& expected;
  } cases[] = {
      {"no bounds: the tuning", 0, 0, tuned},
      {"within the tuning's bound", above, 0, tuned},
      {"within both bounds", above, above, tuned},
      {"above the tuning's bound: the level's own parameters", below, 0, level9},
      {"between the bounds: the level's own parameters", below, above, level9},
      {"above the large bound: the large level", 0, below, level3},
      {"above both bounds: the large level", below, below, level3},
  };
  for (const auto& c : cases) {
    // The tuning holds while the reference range is within tunedReference. Above that, level 9
    // uses its own parameters. Above largeReference, largeLevel 3 takes over.
    EXPECT_EQ(build(9, tuning, c.tunedReference, c.largeReference), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace qx::rtpatch
