// The rdbtool program as support staff use it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "patcher/engine/record_engine.h"
#include "patcher/resdb/block_database_format.h"
#include "patcher/resdb/resource_patch_format.h"
#include "patcher/resdb/resource_patch_test_support.h"
#include "tests/support/immutable_file.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using qx::test::StateOf;

using ToolRun = qx::test::ShellResult_t;

// Runs rdbtool with `arguments` (shell words), in the folder `folder` if one
// is given; standard error goes to the output too.
ToolRun Tool(const std::string& arguments, const std::string& folder = "") {
  // The arguments are pasted in unquoted, so the shell splits them into words. The trailing 2>&1
  // sends rdbtool's error messages into `out` too, which is why the tests can search one string
  // for usage and error text.
  std::string command = std::string(QX_BINARY_DIR) + "/bin/rdbtool " + arguments + " 2>&1";
  // The cd runs first, so relative paths in `arguments` are resolved against `folder`. Because of
  // the &&, rdbtool does not run at all if the cd fails.
  if (!folder.empty()) command = "cd '" + folder + "' && " + command;
  return qx::test::RunShell(command);
}

// Counts newline characters, so "a\nb\n" gives 2 and a message without a final newline gives 0.
// The usage test needs exactly 1, meaning one terminated line.
std::size_t Lines(const std::string& a_sText) { return static_cast<std::size_t>(std::count(a_sText.begin(), a_sText.end(), '\n')); }

// Checks that --help succeeds and lists the commands. Each bad invocation must exit with status 2
// and print a single line that names the specific problem and points to 'rdbtool --help'.
// 4294967296 is one past the largest unsigned 32-bit value, and "0x1g" has a non-hex digit.
TEST(RdbTool, UsageErrorsSayWhatIsWrongOnOneLine) {
  ToolRun help = Tool("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: rdbtool COMMAND DATABASE"), std::string::npos);
  EXPECT_NE(help.out.find("rebuild DATABASE"), std::string::npos);
  const struct {
    const char* args;
    const char* says;
  } cases[] = {
      {"", "usage: rdbtool COMMAND DATABASE [ARGUMENTS]"},
      {"frobnicate x", "unknown command 'frobnicate'"},
      {"get x 1", "get wants DATABASE TYPE INSTANCE [FILE]"},
      {"get x 1 banana", "INSTANCE must be an unsigned 32-bit number (decimal or 0x-hexadecimal), not 'banana'"},
      {"get x -1 2", "TYPE must be an unsigned 32-bit number (decimal or 0x-hexadecimal), not '-1'"},
      {"list x 0x1g", "TYPE must be an unsigned 32-bit number"},
      {"delete x 4294967296 1", "not '4294967296'"},
      {"stamp x 300", "STAMP must be 1..255, not 300"},
      {"option x maybe", "option takes on or off, not 'maybe'"},
      {"info x extra", "info wants DATABASE"},
      {"list --create x", "--create belongs to put"},
      {"list --frob x", "unknown option --frob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const ToolRun run = Tool(c.args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(Lines(run.out), 1u) << run.out;
    EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("'rdbtool --help'"), std::string::npos) << run.out;
  }
}

// Walks one pair through its whole life: refused put, created put, list, get, info, stamp and
// option changes, verify on a damaged index, rebuild, and delete.
TEST(RdbTool, StoresInspectsAndRepairs) {
  qx::test::TempDir dir;
  const std::string db = dir / "ResourceDatabase";
  // The explicit length of 11 keeps the embedded NUL; a plain literal would stop after "hello".
  // This lets get prove that blobs come back byte-exact.
  std::ofstream(dir / "blob.bin", std::ios::binary) << std::string("hello\0world", 11);

  ToolRun noPair = Tool("put " + db + " 1000001 7 " + (dir / "blob.bin"));
  EXPECT_EQ(noPair.status, 1);
  EXPECT_NE(noPair.out.find("there is no database " + db + " (" + db + ".dat does not exist); put --create makes one"),
            std::string::npos)
      << noPair.out;
  EXPECT_FALSE(fs::exists(db + ".dat"));
  ToolRun created = Tool("put --create " + db + " 1000001 7 " + (dir / "blob.bin"));
  ASSERT_EQ(created.status, 0);
  EXPECT_EQ(created.out, "") << "no notices of the engine";
  // The database may be named with its .dat suffix, and hex arguments are accepted: 0x10 is 16 and
  // 0xffffffff is 4294967295, as the listing shows.
  ASSERT_EQ(Tool("put " + db + ".dat 0x10 0xffffffff " + (dir / "blob.bin")).status, 0);
  ToolRun list = Tool("list " + db);
  EXPECT_EQ(list.status, 0);
  // Each line is TYPE INSTANCE SIZE, ordered by type, so 16 comes before 1000001. Both sizes are
  // 11, the blob length.
  EXPECT_EQ(list.out, "16 4294967295 11\n1000001 7 11\n");
  EXPECT_EQ(Tool("list " + db + " 16").out, "16 4294967295 11\n");
  ToolRun get = Tool("get " + db + " 1000001 7");
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.out, std::string("hello\0world", 11));
  // A missing instance under an existing type is reported with a TYPE:INSTANCE message; the exit
  // status is not checked here.
  EXPECT_EQ(Tool("get " + db + " 1000001 8").out, "rdbtool: no record 1000001:8\n");

  ToolRun info = Tool("info " + db);
  EXPECT_EQ(info.status, 0);
  // A freshly created pair carries stamp 145 and has the creation option set. The stamp and option
  // calls below turn it into an older-format pair.
  EXPECT_NE(info.out.find("format stamp    145\n"), std::string::npos);
  EXPECT_NE(info.out.find("creation option set\n"), std::string::npos);
  EXPECT_NE(info.out.find("records         2\n"), std::string::npos);
  EXPECT_NE(info.out.find("index \"ItemIdx\""), std::string::npos);

  // An older-format pair for conversion tests.
  EXPECT_EQ(Tool("stamp " + db + " 144").out, "144\n");
  // With no value, stamp and option print the current setting, which confirms that the preceding
  // writes took effect.
  EXPECT_EQ(Tool("stamp " + db).out, "144\n");
  EXPECT_EQ(Tool("option " + db + " off").out, "off\n");
  EXPECT_EQ(Tool("option " + db).out, "off\n");

  ToolRun verify = Tool("verify " + db);
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("verdict         sound"), std::string::npos);
  // Cutting the index to 10 bytes makes verify fail with status 1, reporting that the index header
  // no longer matches the data file.
  fs::resize_file(db + ".idx", 10);
  verify = Tool("verify " + db);
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("problem         index header does not belong to this data file"), std::string::npos)
      << verify.out;
  // Rebuild recovers both records from the data file alone, and verify then passes again.
  ToolRun rebuild = Tool("rebuild " + db);
  EXPECT_EQ(rebuild.status, 0) << rebuild.out;
  EXPECT_NE(rebuild.out.find("records         the index was unreadable; 2 recovered from the data file"),
            std::string::npos)
      << rebuild.out;
  EXPECT_EQ(Tool("verify " + db).status, 0);

  EXPECT_EQ(Tool("delete " + db + " 16 4294967295").status, 0);
  // The second delete of the same record finds nothing to delete and says so.
  EXPECT_EQ(Tool("delete " + db + " 16 4294967295").out, "rdbtool: no record 16:4294967295 deleted: there is none\n");
  EXPECT_EQ(Tool("list " + db).out, "1000001 7 11\n");
}

// Builds one fixed pair with 1:1 = alpha and 1:2 = beta. Each case compares it with a fresh second
// pair and expects status 0 only when every record and blob matches.
TEST(RdbTool, ComparesTwoPairsRecordByRecord) {
  qx::test::TempDir dir;
  std::ofstream(dir / "a.bin", std::ios::binary) << "alpha";
  std::ofstream(dir / "b.bin", std::ios::binary) << "beta";
  const std::string first = dir / "first";
  ASSERT_EQ(Tool("put --create " + first + " 1 1 " + (dir / "a.bin")).status, 0);
  ASSERT_EQ(Tool("put " + first + " 1 2 " + (dir / "b.bin")).status, 0);
  const struct {
    const char* name;
    std::vector<std::string> puts;  // TYPE INSTANCE FILE of the second pair
    int status;
    std::string out;
  } cases[] = {
      {"equal", {"1 1 a.bin", "1 2 b.bin"}, 0, "same: 2 records\n"},
      {"a blob differs", {"1 1 b.bin", "1 2 b.bin"}, 1, "different blobs: 1 1\n"},
      {"a record missing", {"1 1 a.bin"}, 1, "only in the first: 1 2\n"},
      {"a record more", {"1 1 a.bin", "1 2 b.bin", "0 7 a.bin"}, 1, "only in the second: 0 7\n"},
  };
  // Numbering the second pairs second1, second2 and so on gives every case an empty start, so
  // records from an earlier case cannot leak into the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string second = dir / ("second" + std::to_string(++n));
    for (const std::string& put : c.puts) {
      // Splits an entry such as "1 2 b.bin" at its last blank into the arguments "1 2" and the
      // file b.bin, which is resolved inside `dir`. --create is passed on every put; the "equal"
      // case expecting 2 records shows that it adds to an existing pair rather than replacing it.
      const std::size_t blank = put.rfind(' ');
      ASSERT_EQ(Tool("put --create " + second + " " + put.substr(0, blank) + " " + (dir / put.substr(blank + 1))).status, 0);
    }
    const ToolRun run = Tool("compare " + first + " " + second);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
  }
  // A missing second pair is a runtime failure with status 1; giving only one pair is a usage
  // error with status 2.
  EXPECT_EQ(Tool("compare " + first + " " + (dir / "missing")).status, 1);
  EXPECT_EQ(Tool("compare " + first).status, 2);
}

// Runs inside an installation layout, so every rdbtool call gets `install` as its folder and the
// relative `db` path. Each refused patch must leave both records untouched; the good patch must
// remove 1:1 and add 3:3.
TEST(RdbTool, AppliesAResourcePatchAsThePatcherDoes) {
  qx::test::TempDir install;
  std::filesystem::create_directories(install / "cd_image/data/db");
  const std::string db = "cd_image/data/db/ResourceDatabase";
  std::ofstream(install / "a.bin", std::ios::binary) << "alpha";
  ASSERT_EQ(Tool("put --create " + db + " 1 1 a.bin", install.str()).status, 0);
  ASSERT_EQ(Tool("put " + db + " 1 2 a.bin", install.str()).status, 0);
  const std::string library = QX_BINARY_DIR "/bin/patchw32.dll";
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(install / name, std::ios::binary) << bytes;
  };
  // The expected result below is 1:1 deleted and 3:3 stored with "gamma".
  write("good.res", qx::test::ResBytes()
                        .Header(ResourcePatchFormat::kVersionCurrent, 2, 1)
                        .Delete(1, 1)
                        .Word(1)
                        .StoreBlob(3, 3, "gamma")
                        .str());
  // A header whose version is 5, with no body; the patch library rejects it, and rdbtool reports
  // the failure code it got.
  write("unknown.res", qx::test::ResBytes().Header(5, 0, 0).str());

  // With no LIBRARY argument, rdbtool looks for patchw32.dll in the working folder, and `install`
  // has none there. a.bin exists but is not a library.
  const struct {
    const char* name;
    std::string arguments;
    int status;
    std::string message;
  } refused[] = {
      {"no library in the working folder", "patch " + db + " good.res", 1, "cannot load patchw32.dll"},
      {"not a library", "patch " + db + " good.res a.bin", 1, "cannot load a.bin"},
      {"unknown format", "patch " + db + " unknown.res " + library, 1, "failed with code -2"},
      {"no patch", "patch " + db, 2, "patch wants DATABASE PATCH [LIBRARY]"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const ToolRun run = Tool(c.arguments, install.str());
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    // Sizes of 5 are the length of "alpha". The listing must be identical after every refusal.
    EXPECT_EQ(Tool("list " + db, install.str()).out, "1 1 5\n1 2 5\n") << "nothing changed";
  }
  const ToolRun applied = Tool("patch " + db + ".dat good.res " + library, install.str());
  EXPECT_EQ(applied.status, 0) << applied.out;
  // 1:1 is gone and 3:3 is present with the 5 bytes of "gamma".
  EXPECT_EQ(Tool("list " + db, install.str()).out, "1 2 5\n3 3 5\n");
  EXPECT_EQ(Tool("get " + db + " 3 3", install.str()).out, "gamma");
}

// Makes the pair DB with `count` records of type 1000, instances 1.., each of
// `size` bytes.
void MakePair(const qx::test::TempDir& a_dir, const std::string& a_sDatabase, int a_nCount, std::size_t a_nSize) {
  // Fills blob i with the letter 'a' + i % 26, so record 14 is 1000 'o' bytes. Each record's
  // content is therefore distinct and can be found in the data file. Every put uses --create, and
  // the first call makes the pair.
  for (int i = 1; i <= a_nCount; ++i) {
    const std::string blob = a_dir / ("blob" + std::to_string(i));
    std::ofstream(blob, std::ios::binary) << std::string(a_nSize, static_cast<char>('a' + i % 26));
    ASSERT_EQ(Tool("put --create " + a_sDatabase + " 1000 " + std::to_string(i) + " " + blob).status, 0);
  }
}

// Runs every read-only command against each pair state. None may alter the data file or the index,
// and none may create a missing index.
TEST(RdbTool, ReadCommandsCreateAndChangeNothing) {
  qx::test::TempDir dir;
  const std::string db = dir / "ResourceDatabase";
  MakePair(dir, db, 3, 100);
  const struct {
    const char* name;
    bool withIndex;
    bool immutable;  // no process, not even root, may open the files for writing
  } states[] = {
      {"a sound pair", true, false},
      {"a sound pair no one may write", true, true},
      {"a pair without its index", false, false},
  };
  const struct {
    const char* name;
    const char* args;  // after DATABASE
  } commands[] = {{"info", ""},   {"list", ""},  {"list", "1000"}, {"get", "1000 2 -"},
                  {"verify", ""}, {"stamp", ""}, {"option", ""}};
  for (const auto& state : states) {
    SCOPED_TRACE(state.name);
    if (!state.withIndex) fs::rename(db + ".idx", dir / "kept.idx");
    std::vector<std::unique_ptr<qx::test::ImmutableFile>> flags;
    if (state.immutable) {
      for (const char* ext : {".dat", ".idx"}) flags.push_back(std::make_unique<qx::test::ImmutableFile>(db + ext));
      // If the flag could not be set, the state is skipped. No rename happened in that state, so
      // skipping the restore leaves nothing out of place.
      if (!flags[0]->IsSet()) {
        std::printf("(skipped: this file system or user cannot make files immutable)\n");
        continue;
      }
    }
    // Times must be able to move between the making and the reading.
    ::usleep(20000);
    const qx::test::FileState data = StateOf(db + ".dat"), index = StateOf(db + ".idx");
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(command.name) + " " + command.args);
      const ToolRun run = Tool(std::string(command.name) + " " + db + " " + command.args);
      if (state.withIndex) {
        EXPECT_EQ(run.status, 0) << run.out;
      } else {
        EXPECT_EQ(run.status, 1) << run.out;
        // verify words the missing index differently from the other commands, but each must fail
        // with status 1.
        const std::string says =
            std::string(command.name) == "verify" ? "index file is missing" : "the index " + db + ".idx is missing";
        EXPECT_NE(run.out.find(says), std::string::npos) << run.out;
      }
      EXPECT_EQ(StateOf(db + ".dat"), data);
      EXPECT_EQ(StateOf(db + ".idx"), index) << "the index is as it was, or still missing";
    }
    // Destroys the ImmutableFile objects here, before the next state needs to rename the index.
    flags.clear();
    if (!state.withIndex) fs::rename(dir / "kept.idx", db + ".idx");
  }
}

// The backups beside a pair, by name.
std::vector<std::string> Backups(const std::string& a_sFolder) {
  // Keeps only names containing "-backup-". Sorting puts a stem's .dat before its .idx, which the
  // rebuild test relies on.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(a_sFolder)) {
    const std::string name = entry.path().filename().string();
    if (name.find("-backup-") != std::string::npos) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A truncated data file is repaired by rebuild. The untouched pair is kept as a timestamped
// backup, every record that could not be recovered is named, and a later conversion leaves the
// backups alone.
TEST(RdbTool, RebuildKeepsTheOldPairAndNamesWhatItCouldNotKeep) {
  qx::test::TempDir dir;  // an installation: the conversion below needs one
  const std::string folder = dir / "cd_image/data/db";
  fs::create_directories(folder);
  const std::string db = folder + "/ResourceDatabase";
  MakePair(dir, db, 20, 1000);
  // The data file loses its end, as on a disk that filled up: it now ends in
  // the middle of record 14, the index still knows all twenty.
  const std::size_t record14 = qx::test::ReadFile(db + ".dat").find(std::string(1000, static_cast<char>('a' + 14)));
  // find returns the first run of 1000 'o' bytes, which is the start of record 14's blob. Cutting
  // at that offset plus 500 leaves record 14 half written and records 15 to 20 absent.
  ASSERT_NE(record14, std::string::npos);
  fs::resize_file(db + ".dat", record14 + 500);
  // Read after the truncation, so the backups must match the damaged pair, not the original.
  const std::string oldData = qx::test::ReadFile(db + ".dat"), oldIndex = qx::test::ReadFile(db + ".idx");

  const ToolRun rebuild = Tool("rebuild " + db);
  EXPECT_EQ(rebuild.status, 0) << rebuild.out;
  const std::vector<std::string> backups = Backups(folder);
  ASSERT_EQ(backups.size(), 2u) << rebuild.out;
  // The stem, then 8 digits, a dash and 6 digits, then .dat. The .idx backup must use exactly the
  // same stem.
  EXPECT_TRUE(std::regex_match(backups[0], std::regex(R"(ResourceDatabase-backup-\d{8}-\d{6}\.dat)"))) << backups[0];
  EXPECT_EQ(backups[1], backups[0].substr(0, backups[0].size() - 4) + ".idx");
  EXPECT_EQ(qx::test::ReadFile(folder + "/" + backups[0]), oldData) << "the data file as it was before the repair";
  EXPECT_EQ(qx::test::ReadFile(folder + "/" + backups[1]), oldIndex) << "the index as it was before the repair";
  EXPECT_NE(rebuild.out.find("backup          " + folder + "/" + backups[0] + ", " + folder + "/" + backups[1] + "\n"),
            std::string::npos)
      << rebuild.out;
  for (int i = 14; i <= 20; ++i) {
    EXPECT_NE(rebuild.out.find("lost            1000:" + std::to_string(i) + " at offset "), std::string::npos)
        << i << "\n" << rebuild.out;
  }
  // The offset is rounded down to a multiple of 32 and moved back one 32-byte slot. For example, a
  // blob at 14100 gives 14100/32*32 = 14080, then 14048.
  EXPECT_NE(rebuild.out.find("lost            1000:14 at offset " + std::to_string(record14 / 32 * 32 - 32)),
            std::string::npos)
      << "the offset of its slot, just before its record\n" << rebuild.out;
  // Record 13 lies wholly before the cut, so it must not be listed as lost. That gives the count
  // of 13 recovered out of 20.
  EXPECT_EQ(rebuild.out.find("lost            1000:13 "), std::string::npos) << rebuild.out;
  EXPECT_NE(rebuild.out.find("records         the index knew 20, 13 recovered\n"), std::string::npos) << rebuild.out;
  EXPECT_EQ(Tool("verify " + db).status, 0);
  // With "-" as FILE, get writes the blob to standard output, and it must be record 13's untouched
  // 1000 'n' bytes.
  EXPECT_EQ(Tool("get " + db + " 1000 13 -").out, std::string(1000, static_cast<char>('a' + 13)));

  // The patcher's conversion of an older-format pair moves and deletes
  // "ResourceDatabase.*"; the backups are not among them.
  ASSERT_EQ(Tool("stamp " + db + " 144").status, 0);
  const ToolRun convert = Tool("convert cd_image/data/db", dir.str());
  EXPECT_EQ(convert.status, 0) << convert.out;
  // The backup names and contents survive the conversion unchanged.
  EXPECT_EQ(Backups(folder), backups);
  EXPECT_EQ(qx::test::ReadFile(folder + "/" + backups[0]), oldData);
}

TEST(RdbTool, RebuildOfAPairInUseChangesNothingAndKeepsNoBackup) {
  qx::test::TempDir dir;
  const std::string db = dir / "ResourceDatabase";
  MakePair(dir, db, 2, 10);
  // `ready` carries the child's open result to the parent; `release` tells the child when it may
  // exit and let go of the pair.
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // The game has the pair open.
    qx::engine::InitEngine(3000, 6, 32, 1000, 1);
    qx::engine::IFIL definition = BlockDatabaseFormat::MakeDefinition(db);
    // The child sends 'o' only if the engine opened the pair. It then blocks on `release` and
    // exits with 3 if either pipe operation fails.
    char c = qx::engine::OpenFileSet(definition) == qx::engine::kOk ? 'o' : 'f';
    if (::write(ready[1], &c, 1) != 1 || ::read(release[0], &c, 1) != 1) ::_exit(3);
    ::_exit(0);
  }
  char c = 0;
  // The parent waits until the child has the pair open, so rebuild runs against a pair that is
  // truly in use.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'o');
  const qx::test::FileState data = StateOf(db + ".dat");
  const ToolRun rebuild = Tool("rebuild " + db);
  EXPECT_EQ(rebuild.status, 1);
  EXPECT_NE(rebuild.out.find("is in use by another program (the patcher or the game): close it and try again; "
                             "nothing was changed"),
            std::string::npos)
      << rebuild.out;
  EXPECT_TRUE(Backups(dir.str()).empty());
  // Only the bytes are compared, not the whole file state. The refusal must leave the content
  // unchanged and produce no backups.
  EXPECT_EQ(StateOf(db + ".dat").bytes, data.bytes);
  // Unblocks the child, which exits and releases the pair; waitpid reaps it before every pipe end
  // is closed.
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

}  // namespace
