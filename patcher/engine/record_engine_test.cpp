/*
 * Exercises the record engine through its public calls: creating, opening and closing data/index
 * file pairs, storing and walking records, locks, rebuild, checks and read-only opens. A fixture
 * starts the engine for each test and builds a definition for a pair named Res in a fresh
 * temporary directory. Its helpers locate a record by key on the index number before acting on the
 * data number. Each record image begins with an 8-byte key and carries the blob from byte 12.
 * Several tests copy the files of an open pair to get the state a killed process leaves behind.
 */
#include "patcher/engine/record_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "patcher/engine/engine_format.h"
#include "patcher/engine/engine_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qx::engine {
namespace {

using fixture::Image;
using fixture::Key;

class RecordEngineTest : public ::testing::Test {
 protected:
  // Every test starts from a running engine and a definition of dir/Res that is not yet created.
  void SetUp() override {
    ASSERT_EQ(InitEngine(3000, 6, 32, 1000, 1), kOk);
    def = fixture::ResourceDefinition(dir / "Res");
  }
  void TearDown() override {
    // Lock mode goes back to none before shutdown, so a test that ends inside a locking session
    // does not leave it open.
    SetLockMode(kLockNone);
    ShutdownEngine();
  }

  void Create() { ASSERT_EQ(CreateFileSet(def, fixture::CreationBlock(), fixture::CreationBlock()), kOk); }

  // Upsert: GetEqualKey makes the key's record current, so ReplaceRecord rewrites that record,
  // while a missing key leads to InsertRecord; any other lookup code is passed back unchanged.
  int Put(IFIL& d, uint32_t type, uint32_t instance, const std::string& blob) {
    uint8_t fixed[8];
    auto image = Image(type, instance, blob);
    // Key operations use the index number, which is the data number plus one; `fixed` receives the
    // 8 key bytes.
    int rc = GetEqualKey(d.dataFileNumber + 1, Key(type, instance).data(), fixed);
    if (rc == kOk) return ReplaceRecord(d.dataFileNumber, image.data(), static_cast<uint32_t>(image.size()));
    if (rc == kKeyNotFound) return InsertRecord(d.dataFileNumber, image.data(), static_cast<uint32_t>(image.size()));
    return rc;
  }
  int Put(uint32_t type, uint32_t instance, const std::string& blob) { return Put(def, type, instance, blob); }

  // The blob of a key, or the engine's code as text.
  std::string Get(IFIL& d, uint32_t type, uint32_t instance) {
    uint8_t fixed[8];
    int rc = GetEqualKey(d.dataFileNumber + 1, Key(type, instance).data(), fixed);
    if (rc != kOk) return "code " + std::to_string(rc);
    // The length covers the whole image. A 4-byte blob gives 16, so the blob starts after 12 bytes
    // of header.
    uint32_t n = GetRecordLength(d.dataFileNumber);
    std::vector<uint8_t> image(n);
    rc = ReadRecord(d.dataFileNumber, image.data(), n);
    if (rc != kOk) return "read " + std::to_string(rc);
    // The key bytes returned by positioning must equal the first 8 bytes of the record image.
    EXPECT_EQ(0, std::memcmp(fixed, image.data(), 8));
    return std::string(image.begin() + 12, image.end());
  }
  std::string Get(uint32_t type, uint32_t instance) { return Get(def, type, instance); }

  int Remove(uint32_t type, uint32_t instance) {
    uint8_t fixed[8];
    int rc = GetEqualKey(def.dataFileNumber + 1, Key(type, instance).data(), fixed);
    // RemoveRecord acts on the current record, so the key lookup must succeed first; otherwise its
    // code is returned.
    return rc == kOk ? RemoveRecord(def.dataFileNumber) : rc;
  }

  // Walks the index in key order and maps (type, instance) to blob. Get positions on the same key
  // again, and the walk continues from there.
  std::map<std::pair<uint32_t, uint32_t>, std::string> Contents(IFIL& d) {
    std::map<std::pair<uint32_t, uint32_t>, std::string> out;
    uint8_t fixed[8];
    for (int rc = GetFirstKey(d.dataFileNumber + 1, fixed); rc == kOk; rc = GetNextKey(d.dataFileNumber + 1, fixed)) {
      uint32_t words[2];
      // The 8 key bytes hold two host-order words: type first, then instance.
      std::memcpy(words, fixed, 8);
      out[{words[0], words[1]}] = Get(d, words[0], words[1]);
    }
    return out;
  }

  // Only the data file's size is measured, so space reuse is judged there.
  uint64_t DataSize() { return std::filesystem::file_size(dir / "Res.dat"); }

  test::TempDir dir;
  IFIL def;
};

TEST_F(RecordEngineTest, CreateOpenCloseAndFileNumbers) {
  IFIL missing = fixture::ResourceDefinition(dir / "Nothing");
  // A failed open leaves the file number at -1 and creates no file.
  EXPECT_EQ(OpenFileSet(missing), kFileNotFound);
  EXPECT_EQ(missing.dataFileNumber, -1);
  EXPECT_FALSE(std::filesystem::exists(dir / "Nothing.dat"));

  Create();
  // The first pair takes data number 0 and index number 1. The second pair below takes 2 and 3.
  EXPECT_EQ(def.dataFileNumber, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "Res.dat"));
  EXPECT_TRUE(std::filesystem::exists(dir / "Res.idx"));
  IFIL again = def;
  again.dataFileNumber = -1;
  // Creating over an existing data file fails, and the code is also kept as the last error.
  EXPECT_EQ(CreateFileSet(again, fixture::CreationBlock(), fixture::CreationBlock()), kDataFileExists);
  EXPECT_EQ(GetLastErrors().isamError, kDataFileExists);

  IFIL other = fixture::ResourceDefinition(dir / "Other");
  ASSERT_EQ(CreateFileSet(other, fixture::CreationBlock(), fixture::CreationBlock()), kOk);
  EXPECT_EQ(other.dataFileNumber, 2);
  // Record operations take the data number, key operations the index number.
  uint8_t fixed[8];
  // The data number is refused for key walks. The index number of an empty pair just finds no key.
  EXPECT_EQ(GetFirstKey(other.dataFileNumber, fixed), kBadFileNumber);
  EXPECT_EQ(GetFirstKey(other.dataFileNumber + 1, fixed), kKeyNotFound);
  // A record length asked on the index number gives 0, not an error.
  EXPECT_EQ(GetRecordLength(other.dataFileNumber + 1), 0u);

  ASSERT_EQ(CloseFileSet(def), kOk);
  EXPECT_EQ(def.dataFileNumber, -1);
  // Closing resets the number to -1, so a second close has no file to act on.
  EXPECT_EQ(CloseFileSet(def), kBadFileNumber);
  ASSERT_EQ(OpenFileSet(def), kOk);
  EXPECT_EQ(def.dataFileNumber, 0);
  EXPECT_EQ(CloseFileSet(other), kOk);
}

TEST_F(RecordEngineTest, RecordsRoundTripAndPersist) {
  Create();
  ASSERT_EQ(Put(5, 1, "first"), kOk);
  ASSERT_EQ(Put(5, 2, ""), kOk);
  // Both the maximum instance and a blob far past 16 bits must survive storage.
  ASSERT_EQ(Put(4, 0xffffffff, std::string(70000, 'z')), kOk);
  EXPECT_EQ(Get(5, 1), "first");
  EXPECT_EQ(Get(5, 2), "");
  EXPECT_EQ(Get(4, 0xffffffff), std::string(70000, 'z'));
  EXPECT_EQ(Get(5, 3), "code 101");

  auto dup = Image(5, 1, "dup");
  // Insert never overwrites: an existing key is refused, and only Put's replace path changes it.
  EXPECT_EQ(InsertRecord(def.dataFileNumber, dup.data(), static_cast<uint32_t>(dup.size())), kKeyExists);
  const uint8_t tooShort[7] = {};
  // Seven bytes cannot even hold the 8-byte key, so the length is rejected.
  EXPECT_EQ(InsertRecord(def.dataFileNumber, tooShort, 7), kBadRecordLength);

  // Replacing with a longer blob must still round-trip, so a record may grow.
  ASSERT_EQ(Put(5, 1, "second, longer than the first"), kOk);
  EXPECT_EQ(Get(5, 1), "second, longer than the first");
  ASSERT_EQ(Remove(5, 2), kOk);
  EXPECT_EQ(Get(5, 2), "code 101");
  // A successful removal leaves no current record, so a second RemoveRecord has nothing to act on.
  EXPECT_EQ(RemoveRecord(def.dataFileNumber), kNoCurrentRecord);
  EXPECT_EQ(Remove(5, 2), kKeyNotFound);

  ASSERT_EQ(CloseFileSet(def), kOk);
  // Reopening proves that the replace and the removal were written to the files and not just kept
  // in memory.
  ASSERT_EQ(OpenFileSet(def), kOk);
  auto contents = Contents(def);
  ASSERT_EQ(contents.size(), 2u);
  EXPECT_EQ(contents[std::make_pair(5u, 1u)], "second, longer than the first");
  EXPECT_EQ(contents[std::make_pair(4u, 0xffffffffu)].size(), 70000u);
}

TEST_F(RecordEngineTest, WalkFollowsKeyOrder) {
  Create();
  std::mt19937 random(3);
  std::map<std::pair<uint32_t, uint32_t>, std::string> model;
  for (int i = 0; i < 3000; ++i) {
    // The types fall within five values and the instances are random, so keys cluster by type.
    // Repeated keys overwrite the model and go through Put's replace path.
    uint32_t type = 1000000 + random() % 5, instance = random();
    model[{type, instance}] = std::to_string(i);
    ASSERT_EQ(Put(type, instance, std::to_string(i)), kOk);
  }
  EXPECT_EQ(Contents(def), model);

  uint8_t fixed[8];
  const int index = def.dataFileNumber + 1;
  ASSERT_EQ(GetLastKey(index, fixed), kOk);
  uint32_t words[2];
  std::memcpy(words, fixed, 8);
  EXPECT_EQ(std::make_pair(words[0], words[1]), model.rbegin()->first);
  // Past the last key, the walk stays at its end on every further call instead of wrapping to the
  // first key.
  EXPECT_EQ(GetNextKey(index, fixed), kKeyNotFound);
  EXPECT_EQ(GetNextKey(index, fixed), kKeyNotFound);

  // Removing the current record does not lose the place in the walk.
  ASSERT_EQ(GetFirstKey(index, fixed), kOk);
  // This removes the first record while the walk is positioned on it.
  ASSERT_EQ(RemoveRecord(def.dataFileNumber), kOk);
  ASSERT_EQ(GetNextKey(index, fixed), kOk);
  std::memcpy(words, fixed, 8);
  EXPECT_EQ(std::make_pair(words[0], words[1]), std::next(model.begin())->first);
}

TEST_F(RecordEngineTest, EveryNameFormOpensTheSamePair) {
  Create();
  ASSERT_EQ(Put(1, 1, "x"), kOk);
  ASSERT_EQ(CloseFileSet(def), kOk);
  const std::string folder = dir.str();
  // Path with extension, either extension, upper case and a backslash separator must all resolve
  // to dir/Res.
  for (std::string name : {folder + "/Res", folder + "/Res.dat", folder + "/Res.idx", folder + "/RES.DAT",
                           folder + "\\res"}) {
    IFIL d = fixture::ResourceDefinition(name);
    ASSERT_EQ(OpenFileSet(d), kOk) << name;
    EXPECT_EQ(Get(d, 1, 1), "x") << name;
    ASSERT_EQ(CloseFileSet(d), kOk);
  }
  // Only Res.dat and Res.idx exist afterwards, so no name form created a stray file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 2);
}

TEST_F(RecordEngineTest, ARecordChangedSincePositioningIsReadWholeOrNotAtAll) {
  // A second open of the pair changes the record the first one is positioned on,
  // as another process may do: the reader never gets bytes of a copy whose length
  // differs from the one GetRecordLength told it.
  Create();
  // A copy of the definition with the number reset opens the same pair a second time and gets its
  // own file numbers.
  IFIL other = def;
  other.dataFileNumber = -1;
  ASSERT_EQ(OpenFileSet(other), kOk);
  struct Case {
    const char* what;
    const char* now;  // null: removed
    int read;
  };
  const Case cases[] = {
      {"replaced by a copy of the same length", "wxyz", kOk},
      {"replaced by a longer copy", "a longer blob", kRecordLocked},
      {"replaced by a shorter copy", "ab", kRecordLocked},
      {"removed", nullptr, kNoCurrentRecord},
  };
  for (const Case& c : cases) {
    // Each case starts from "abcd", a 16-byte image (12 + 4). Put replaces it after the first
    // case, except that the removal case comes last.
    ASSERT_EQ(Put(1, 1, "abcd"), kOk);
    uint8_t fixed[8];
    ASSERT_EQ(GetEqualKey(def.dataFileNumber + 1, Key(1, 1).data(), fixed), kOk);
    const uint32_t told = GetRecordLength(def.dataFileNumber);
    ASSERT_EQ(told, 16u);
    if (c.now) {
      ASSERT_EQ(Put(other, 1, 1, c.now), kOk);
    } else {
      ASSERT_EQ(GetEqualKey(other.dataFileNumber + 1, Key(1, 1).data(), fixed), kOk);
      ASSERT_EQ(RemoveRecord(other.dataFileNumber), kOk);
    }
    std::vector<uint8_t> image(told);
    // The read asks for the length first reported. A same-length copy reads normally. A copy of
    // any other length fails instead of giving mixed bytes.
    EXPECT_EQ(ReadRecord(def.dataFileNumber, image.data(), told), c.read) << c.what;
    if (c.read == kOk) {
      EXPECT_EQ(std::string(image.begin() + 12, image.end()), c.now) << c.what;
    }
    if (c.read == kRecordLocked) {
      // The new copy is the current record now, and reads whole.
      const uint32_t now = GetRecordLength(def.dataFileNumber);
      // "a longer blob" gives 12 + 13 = 25 and "ab" gives 14.
      ASSERT_EQ(now, 12 + std::strlen(c.now)) << c.what;
      image.resize(now);
      ASSERT_EQ(ReadRecord(def.dataFileNumber, image.data(), now), kOk) << c.what;
      EXPECT_EQ(std::string(image.begin() + 12, image.end()), c.now) << c.what;
    }
    if (c.read == kNoCurrentRecord) {
      EXPECT_EQ(GetRecordLength(def.dataFileNumber), 0u) << c.what;
    }
  }
  ASSERT_EQ(CloseFileSet(other), kOk);
}

TEST_F(RecordEngineTest, StoredModesParametersAndDefinitions) {
  // Both modes carry the write-through flag, and it must be stored with the pair.
  def.dataFileMode = 6 | kWriteThrough;
  def.indexFileMode = 2 | kWriteThrough;
  Create();
  EXPECT_EQ(GetFileMode(def.dataFileNumber, 3), 6 | 0x40);
  EXPECT_EQ(GetFileMode(def.dataFileNumber + 1, 3), 2 | 0x40);
  EXPECT_LE(GetFileMode(def.dataFileNumber, 2), 0);
  // Dropping the flag here has to last across a close and reopen, as checked below.
  ASSERT_EQ(SetFileMode(def.dataFileNumber, 6), kOk);
  ASSERT_EQ(SetFileMode(def.dataFileNumber + 1, 2), kOk);

  uint8_t block[64];
  ASSERT_EQ(GetCreationParameters(def.dataFileNumber, block), kOk);
  // The 64-byte creation block is kept exactly as given.
  EXPECT_EQ(0, std::memcmp(block, fixture::CreationBlock(), 64));
  uint16_t stamp = 0;
  ASSERT_EQ(GetFormatStamp(def.dataFileNumber, &stamp), kOk);
  EXPECT_GE(stamp, 145);

  EXPECT_EQ(HasStoredDefinition(def.dataFileNumber), 0);
  EXPECT_EQ(HasStoredFieldList(def.dataFileNumber), 0);
  const DODA fields[3] = {{"Type", 59, 0}, {"Instance", 59, 0}, {"Blob", 128, 8192}};
  // A field list cannot be stored through the shared open used here; the open with modes 0 below
  // is accepted.
  EXPECT_EQ(StoreFieldList(def.dataFileNumber, fields, 3), kNotOpenForFieldList);
  ASSERT_EQ(CloseFileSet(def), kOk);
  // StoreDefinition works on the closed pair by name, not by file number.
  ASSERT_EQ(StoreDefinition(def), kOk);  // while closed
  IFIL exclusive = def;
  exclusive.dataFileMode = exclusive.indexFileMode = 0;
  ASSERT_EQ(OpenFileSet(exclusive), kOk);
  ASSERT_EQ(StoreFieldList(exclusive.dataFileNumber, fields, 3), kOk);
  ASSERT_EQ(CloseFileSet(exclusive), kOk);

  ASSERT_EQ(OpenFileSet(def), kOk);
  EXPECT_EQ(GetFileMode(def.dataFileNumber, 3), 6);
  EXPECT_EQ(GetFileMode(def.dataFileNumber + 1, 3), 2);
  EXPECT_NE(HasStoredDefinition(def.dataFileNumber), 0);
  EXPECT_NE(HasStoredFieldList(def.dataFileNumber), 0);
  IFIL stored;
  ASSERT_EQ(GetStoredDefinition(def.dataFileNumber, stored), kOk);
  // The stored definition brings back the index layout, including its index names.
  EXPECT_EQ(stored.indexes.at(0).name, "ItemIdx");
  std::vector<DODA> list;
  ASSERT_EQ(GetStoredFieldList(def.dataFileNumber, list), kOk);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].name, "Instance");
}

TEST_F(RecordEngineTest, FreedSpaceIsReused) {
  // A database patched many times keeps a size near its content.
  Create();
  std::mt19937 random(11);
  // Blob sizes run from 16 to 3015 bytes.
  auto size = [&] { return static_cast<size_t>(16 + random() % 3000); };
  for (uint32_t i = 0; i < 400; ++i) ASSERT_EQ(Put(7, i, std::string(size(), 'a')), kOk);
  uint64_t afterFirstRounds = 0;
  for (int round = 0; round < 30; ++round) {
    for (uint32_t i = 0; i < 400; ++i) {
      if (random() % 5 == 0) {
        int rc = Remove(7, i);
        ASSERT_TRUE(rc == kOk || rc == kKeyNotFound) << rc;
      } else {
        // Each round writes a different fill letter, so every surviving record is rewritten with
        // new bytes and a new size.
        ASSERT_EQ(Put(7, i, std::string(size(), char('a' + round % 26))), kOk);
      }
    }
    // The size after the sixth round is the baseline, taken once reuse of freed space should have
    // settled.
    if (round == 5) afterFirstRounds = DataSize();
  }
  // Later rounds may add at most a quarter. The second bound is 400 records × 3100 bytes × 2 =
  // 2,480,000 bytes.
  EXPECT_LE(DataSize(), afterFirstRounds * 5 / 4);
  EXPECT_LE(DataSize(), uint64_t{400} * 3100 * 2);
}

TEST_F(RecordEngineTest, LocksFollowTheModeAndAreVisibleToOthers) {
  Create();
  ASSERT_EQ(Put(1, 1, "a"), kOk);
  ASSERT_EQ(Put(1, 2, "b"), kOk);
  // Another open file description stands in for another process.
  int other = ::open((dir / "Res.dat").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  auto lockAt = [&](int64_t byte) {
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = byte;
    probe.l_len = 1;
    // F_OFD_GETLK rewrites l_type to F_UNLCK when nothing conflicts; otherwise it gives the
    // conflicting lock's type.
    EXPECT_EQ(::fcntl(other, F_OFD_GETLK, &probe), 0);
    return probe.l_type;
  };
  auto lockedBy = [&](uint32_t type, uint32_t instance) {
    // Each record has one lock byte above kRecordLockBase at offset (type << 32) | instance.
    return lockAt(format::kRecordLockBase + static_cast<int64_t>((uint64_t{type} << 32) | instance));
  };
  // Another process having the pair open, as the shared index header counts it.
  auto otherOpeners = [&](uint64_t count) {
    // Openers counts this process as 1, so the count written here is one more than the number of
    // other processes.
    uint64_t openers = 1 + count;
    int index = ::open((dir / "Res.idx").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::pwrite(index, &openers, 8, offsetof(format::IndexHeader, openers)), 8);
    ::close(index);
  };
  uint8_t fixed[8];
  ASSERT_EQ(GetEqualKey(def.dataFileNumber + 1, Key(1, 1).data(), fixed), kOk);
  EXPECT_EQ(lockedBy(1, 1), F_UNLCK);  // no locking mode: no lock
  SetLockMode(kLockRead);
  ASSERT_EQ(GetEqualKey(def.dataFileNumber + 1, Key(1, 1).data(), fixed), kOk);
  // The engine reads the openers count, sees only itself and keeps the read lock as a note without
  // calling fcntl.
  EXPECT_EQ(lockedBy(1, 1), F_UNLCK);  // alone with the pair: a read lock is our own note
  otherOpeners(1);
  // The next positioning sees the raised count and turns the pending note for (1, 1) into a real
  // read lock.
  ASSERT_EQ(GetEqualKey(def.dataFileNumber + 1, Key(1, 1).data(), fixed), kOk);
  EXPECT_EQ(lockedBy(1, 1), F_RDLCK);  // with another process about, it is placed
  SetLockMode(kLockUpdate);  // a read lock in force is kept, new ones are for update
  ASSERT_EQ(GetEqualKey(def.dataFileNumber + 1, Key(1, 2).data(), fixed), kOk);
  EXPECT_EQ(lockedBy(1, 2), F_WRLCK);
  // Changing the mode inside a session keeps (1, 1) read-locked; only new locks use the update
  // type.
  EXPECT_EQ(lockedBy(1, 1), F_RDLCK);
  // Our own locks never stand in our way.
  ASSERT_EQ(GetEqualKey(def.dataFileNumber + 1, Key(1, 1).data(), fixed), kOk);
  auto image = Image(1, 1, "changed");
  // The byte range is already ours from this description, so the replace is not blocked by our own
  // lock.
  ASSERT_EQ(ReplaceRecord(def.dataFileNumber, image.data(), static_cast<uint32_t>(image.size())), kOk);
  EXPECT_EQ(lockAt(format::kWriterLockByte), F_WRLCK);  // a change keeps other writers out until the session ends
  // Setting lock mode to none ends the session, freeing every record lock and the writer byte.
  SetLockMode(kLockNone);
  EXPECT_EQ(lockedBy(1, 1), F_UNLCK);
  EXPECT_EQ(lockedBy(1, 2), F_UNLCK);
  EXPECT_EQ(lockAt(format::kWriterLockByte), F_UNLCK);
  // The open lock byte lasts as long as the pair is open, outside any locking session.
  EXPECT_EQ(lockAt(format::kOpenLockByte), F_RDLCK);  // open, shared with others

  // A lock held elsewhere makes positioning answer 42 at once.
  struct flock held{};
  held.l_type = F_WRLCK;
  held.l_whence = SEEK_SET;
  held.l_start = format::kRecordLockBase + static_cast<int64_t>((uint64_t{1} << 32) | 2);
  held.l_len = 1;
  // F_OFD_SETLK does not wait; this takes (1, 2) from the foreign descriptor.
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &held), 0);
  SetLockMode(kLockRead);
  // Positioning fails at once rather than waiting, and keeps the code as the last error.
  EXPECT_EQ(GetEqualKey(def.dataFileNumber + 1, Key(1, 2).data(), fixed), kRecordLocked);
  EXPECT_EQ(GetLastErrors().isamError, kRecordLocked);
  // The refused key does not become the current record.
  EXPECT_EQ(GetRecordLength(def.dataFileNumber), 0u);
  EXPECT_EQ(GetEqualKey(def.dataFileNumber + 1, Key(1, 1).data(), fixed), kOk);
  SetLockMode(kLockNone);
  EXPECT_EQ(GetEqualKey(def.dataFileNumber + 1, Key(1, 2).data(), fixed), kOk);  // no locking: no check
  ::close(other);
}

TEST_F(RecordEngineTest, RebuildReportsItsPhases) {
  Create();
  // Blob lengths cycle 0 to 49. Every third key (334 of 1000) is removed below, leaving 666
  // records.
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(Put(3, i, std::string(i % 50, 'q')), kOk);
  for (uint32_t i = 0; i < 1000; i += 3) ASSERT_EQ(Remove(3, i), kOk);
  auto before = Contents(def);

  IFIL rebuild = fixture::ResourceDefinition(dir / "Res.dat");  // named with its extension, as the rebuilder does
  // Rebuild refuses a pair still open in this process.
  EXPECT_EQ(RebuildFileSet(rebuild), kFileInUse);
  ASSERT_EQ(CloseFileSet(def), kOk);

  static std::vector<std::string> events;
  events.clear();
  SetRebuildCallback(
      [](long count, int event, const char* text) {
        events.push_back(std::string(1, static_cast<char>(event)) + std::to_string(count) + (text ? std::string(" ") + text : ""));
        return 0;
      },
      256);
  ASSERT_EQ(RebuildFileSet(rebuild), kOk);
  SetRebuildCallback(nullptr, 0);
  const std::vector<std::string> expected = {"m0 Rebuilding data file.", "d256", "d512",  "m0 Rebuilding index file.",
                                             "i256", "i512"};
  EXPECT_EQ(events, expected);
  ASSERT_EQ(OpenFileSet(def), kOk);
  // Rebuilding keeps the content unchanged while dropping the removed records.
  EXPECT_EQ(Contents(def), before);
  ASSERT_EQ(CloseFileSet(def), kOk);
  CheckReport report;
  ASSERT_EQ(CheckFileSet(def, report), kOk);
  EXPECT_TRUE(report.indexMatches);
  EXPECT_EQ(report.liveRecords, before.size());
  EXPECT_TRUE(report.problems.empty()) << report.problems[0];
}

TEST_F(RecordEngineTest, StateLeftByAStopReopensWithEveryChange) {
  // Copying the files of an open pair gives what a killed process leaves behind.
  Create();
  // Starting from 500 records, the even keys are rewritten and keys 1, 5, ..., 497 (125 of them)
  // are removed, so the copy carries old copies and free space.
  for (uint32_t i = 0; i < 500; ++i) ASSERT_EQ(Put(9, i, std::to_string(i)), kOk);
  for (uint32_t i = 0; i < 500; i += 2) ASSERT_EQ(Put(9, i, "again " + std::to_string(i)), kOk);
  for (uint32_t i = 1; i < 500; i += 4) ASSERT_EQ(Remove(9, i), kOk);
  auto expected = Contents(def);
  for (const char* ext : {".dat", ".idx"}) {
    std::filesystem::copy_file(dir / ("Res" + std::string(ext)), dir / ("Copy" + std::string(ext)));
  }
  IFIL copy = fixture::ResourceDefinition(dir / "Copy");
  CheckReport report;
  ASSERT_EQ(CheckFileSet(copy, report), kOk);
  // A check of the copy flags the unclean close without changing it. The open that follows repairs
  // it.
  EXPECT_FALSE(report.problems.empty());  // not closed cleanly
  ASSERT_EQ(OpenFileSet(copy), kOk);
  EXPECT_EQ(Contents(copy), expected);
  ASSERT_EQ(CloseFileSet(copy), kOk);
  ASSERT_EQ(CheckFileSet(copy, report), kOk);
  EXPECT_TRUE(report.indexMatches);
  // After the repairing open and a clean close, the check finds nothing.
  EXPECT_TRUE(report.problems.empty()) << report.problems[0];
}

TEST_F(RecordEngineTest, ReadOnlyOpensChangeNoByteAndNoTime) {
  using test::StateOf;
  Create();
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(Put(5, i, "record " + std::to_string(i)), kOk);
  const auto expected = Contents(def);
  // A copy taken while the pair is open is what a stopped process leaves behind.
  for (const char* ext : {".dat", ".idx"}) std::filesystem::copy_file(dir / ("Res" + std::string(ext)), dir / ("Unclean" + std::string(ext)));
  ASSERT_EQ(CloseFileSet(def), kOk);
  IFIL other = fixture::ResourceDefinition(dir / "Other");
  ASSERT_EQ(CreateFileSet(other, fixture::CreationBlock(), fixture::CreationBlock()), kOk);
  ASSERT_EQ(CloseFileSet(other), kOk);
  // Copied after Res and Other are closed, these files hold the clean state.
  for (const char* ext : {".dat", ".idx"}) std::filesystem::copy_file(dir / ("Res" + std::string(ext)), dir / ("Clean" + std::string(ext)));

  auto use = [&](const char* pair) {
    for (const char* ext : {".dat", ".idx"}) {
      std::filesystem::copy_file(dir / (pair + std::string(ext)), dir / ("Res" + std::string(ext)),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  };
  const struct {
    const char* name;
    std::function<void()> prepare;
    int result;
    bool namesIndex;  // the failure names the index file
  } cases[] = {
      {"closed cleanly", [&] { use("Clean"); }, kOk, false},
      {"index missing", [&] { use("Clean"); std::filesystem::remove(dir / "Res.idx"); }, kFileNotFound, true},
      {"index not closed cleanly", [&] { use("Unclean"); }, kIndexDamaged, true},
      {"index of another pair",
       [&] {
         use("Clean");
         std::filesystem::copy_file(dir / "Other.idx", dir / "Res.idx", std::filesystem::copy_options::overwrite_existing);
       },
       kIndexDamaged, true},
      {"empty index", [&] { use("Clean"); std::filesystem::resize_file(dir / "Res.idx", 0); }, kIndexDamaged, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // Times must be able to move between the preparation and the look.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const test::FileState data = StateOf(dir / "Res.dat"), index = StateOf(dir / "Res.idx");
    IFIL reader = fixture::ResourceDefinition(dir / "Res");
    // On failure, the test output shows the last error's code as text.
    ASSERT_EQ(OpenFileSetReadOnly(reader), c.result) << DescribeResult(GetLastErrors().isamError);
    if (c.result == kOk) {
      EXPECT_EQ(Contents(reader), expected);
      SetLockMode(kLockRead);
      // Read locking under a read-only open must still allow reads.
      EXPECT_EQ(Get(reader, 5, 7), "record 7");
      SetLockMode(kLockNone);
      // Every change is refused, and the pair cannot be opened for writing beside it.
      const auto image = Image(5, 1000, "new");
      EXPECT_EQ(InsertRecord(reader.dataFileNumber, image.data(), static_cast<uint32_t>(image.size())), kReadOnly);
      uint8_t fixed[8];
      ASSERT_EQ(GetEqualKey(reader.dataFileNumber + 1, Key(5, 7).data(), fixed), kOk);
      EXPECT_EQ(ReplaceRecord(reader.dataFileNumber, image.data(), static_cast<uint32_t>(image.size())), kReadOnly);
      EXPECT_EQ(RemoveRecord(reader.dataFileNumber), kReadOnly);
      EXPECT_EQ(SetFileMode(reader.dataFileNumber, 0), kReadOnly);
      EXPECT_EQ(SetFormatStamp(reader.dataFileNumber, 100), kReadOnly);
      EXPECT_EQ(SetCreationParameters(reader.dataFileNumber, fixture::CreationBlock()), kReadOnly);
      EXPECT_EQ(StoreDefinition(reader), kReadOnly);
      IFIL writer = fixture::ResourceDefinition(dir / "Res");
      // A read-only open keeps a writing open of the same pair out.
      EXPECT_EQ(OpenFileSet(writer), kFileInUse);
      EXPECT_EQ(CloseFileSet(reader), kOk);
    } else {
      EXPECT_EQ(reader.dataFileNumber, -1);
      // Index numbers are odd (data number + 1), so an odd file number in the last error means the
      // index file is at fault.
      EXPECT_EQ(GetLastErrors().fileNumber % 2, c.namesIndex ? 1 : 0);
    }
    EXPECT_EQ(StateOf(dir / "Res.dat"), data) << "the data file is as it was";
    EXPECT_EQ(StateOf(dir / "Res.idx"), index) << "the index file is as it was (or still missing)";
  }

  // Beside an open for writing, a set for reading only sees its changes and makes none.
  use("Unclean");
  // Opening for writing repairs the unclean index, and from then on a read-only open of the same
  // pair is allowed beside it.
  ASSERT_EQ(OpenFileSet(def), kOk);  // repairs the index
  IFIL reader = fixture::ResourceDefinition(dir / "Res");
  ASSERT_EQ(OpenFileSetReadOnly(reader), kOk);
  ASSERT_EQ(Put(5, 1000, "written"), kOk);
  EXPECT_EQ(Get(reader, 5, 1000), "written");
  // The reader stays read-only while a writer is open, so Put through it is refused.
  EXPECT_EQ(Put(reader, 5, 1001, "refused"), kReadOnly);
  EXPECT_EQ(CloseFileSet(reader), kOk);
  EXPECT_EQ(Put(5, 1002, "still written"), kOk);
  ASSERT_EQ(CloseFileSet(def), kOk);
  EXPECT_STREQ(DescribeResult(kIndexDamaged), "the index is damaged or out of step with the data file");
}

}  // namespace
}  // namespace qx::engine
