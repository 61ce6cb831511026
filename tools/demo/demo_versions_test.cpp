/*
 * Tests the generator through what it writes: each test generates the small size into a temporary
 * folder, then reads every version back as a file snapshot and a record map. One test checks that
 * one seed gives the same versions with one or three threads and that another seed gives different
 * files. One checks the reported statistics against differences recomputed from disk, along with
 * the template form of item records and the changes the header promises. One checks that an
 * existing version folder stops generation and is left untouched.
 */
#include "tools/demo/demo_versions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "patcher/resdb/block_database.h"
#include "patcher/resdb/resource_patch_format.h"
#include "platform/rtpatch/testing/tree_fixture.h"
#include "tests/support/temp_dir.h"

namespace qx::demo {
namespace {

using rtpatch::testing::Tree;
using Records = std::map<ResourceKey, std::string>;

struct Version_t {
  Tree files;  // without the database pair
  Records records;
};

// Leaves out the database pair, which is compared record by record instead, and entries whose path
// ends in a slash, so that file counts and byte sums cover only files.
Version_t ReadVersion(const std::string& a_sFolder) {
  Version_t version;
  version.files = rtpatch::testing::Snapshot(a_sFolder);
  std::erase_if(version.files, [](const auto& entry) {
    return entry.first.rfind("cd_image/data/db/ResourceDatabase.", 0) == 0 || entry.first.back() == '/';
  });
  BlockDatabase_t database;
  // A database that cannot be opened gives a version with no records; the tests that expect
  // records then fail on the empty map rather than here.
  if (database.Open((a_sFolder + "/" + kDemoDatabase).c_str(), true) != 0) return version;
  BlockDatabaseCursor cursor(database);
  ResourceKey key;
  std::uint32_t size;
  const std::uint8_t* data;
  // Next returns 0 while it yields a record; the map orders records by key, so comparisons do not
  // depend on the order the cursor walks them.
  while (cursor.Next(&key.Type, &key.Instance, &size, &data) == 0)
    version.records[key] = std::string(reinterpret_cast<const char*>(data), size);
  return version;
}

std::vector<Version_t> Generate(const std::string& a_sOut, const DemoOptions_t& a_options,
                                std::vector<DemoVersionStats_t>* a_pStats = nullptr) {
  std::string error;
  testing::internal::CaptureStderr();  // the engine's notices on creating a pair
  const bool ok = GenerateDemoVersions(a_sOut, a_options, a_pStats, &error);
  // Ends the capture started above and discards the notices; each CaptureStderr needs this
  // matching call.
  testing::internal::GetCapturedStderr();
  // EXPECT rather than ASSERT, so the versions are still read and later checks report what was
  // written.
  EXPECT_TRUE(ok) << error;
  std::vector<Version_t> versions;
  for (const char* v : kDemoVersions) versions.push_back(ReadVersion(a_sOut + "/" + v));
  return versions;
}

DemoOptions_t Small(std::uint64_t a_nSeed, int a_nThreads) {
  DemoOptions_t options;
  options.seed = a_nSeed;
  options.size = DemoSize_e::kSmall;
  options.threads = a_nThreads;
  return options;
}

// How the keys of two maps differ: (changed, added, removed).
template <typename Map>
std::tuple<unsigned, unsigned, unsigned> Differences(const Map& a_old, const Map& a_new) {
  unsigned changed = 0, added = 0, removed = 0;
  for (const auto& [key, value] : a_new) {
    auto found = a_old.find(key);
    if (found == a_old.end()) {
      ++added;
    } else if (found->second != value) {
      ++changed;
    }
  }
  for (const auto& entry : a_old) removed += a_new.count(entry.first) ? 0 : 1;
  return {changed, added, removed};
}

TEST(DemoVersions, TheSameSeedGivesTheSameVersionsWhateverTheThreads) {
  qx::test::TempDir dir;
  // Seed 5 with one and three threads must give byte-identical files and records; seed 6 must give
  // different files in every version.
  const auto one = Generate(dir / "one", Small(5, 1));
  const auto three = Generate(dir / "three", Small(5, 3));
  const auto other = Generate(dir / "other", Small(6, 2));
  ASSERT_EQ(one.size(), 4u);
  for (std::size_t v = 0; v < one.size(); ++v) {
    SCOPED_TRACE(kDemoVersions[v]);
    EXPECT_FALSE(one[v].files.empty());
    EXPECT_FALSE(one[v].records.empty());
    EXPECT_TRUE(one[v].files == three[v].files);
    EXPECT_TRUE(one[v].records == three[v].records);
    EXPECT_FALSE(one[v].files == other[v].files);
  }
}

TEST(DemoVersions, EachVersionChangesAddsAndRemovesFilesAndRecordsAsItReports) {
  qx::test::TempDir dir;
  std::vector<DemoVersionStats_t> stats;
  const auto versions = Generate(dir.str(), Small(20150401, 2), &stats);
  ASSERT_EQ(stats.size(), 4u);
  std::uint64_t bytes = 0;
  // The byte count is checked only for the first version, against the sum of its file sizes
  // without the database pair.
  for (const auto& [path, content] : versions[0].files) bytes += content.size();
  EXPECT_EQ(stats[0].fileBytes, bytes);
  for (std::size_t v = 0; v < versions.size(); ++v) {
    SCOPED_TRACE(kDemoVersions[v]);
    const DemoVersionStats_t& s = stats[v];
    EXPECT_EQ(s.version, kDemoVersions[v]);
    EXPECT_EQ(versions[v].files.at("version.id"), std::string(kDemoVersions[v]) + "\r\n");
    EXPECT_EQ(s.files, versions[v].files.size());
    EXPECT_EQ(s.records, versions[v].records.size());
    // Item templates are all in the form a resource patch carries in its package.
    for (const auto& [key, blob] : versions[v].records) {
      if (!ResourcePatchFormat::IsTemplateType(key.Type)) continue;
      ASSERT_TRUE(ResourcePatchFormat::IsTemplateRecord(key.Type, key.Instance,
                                                        reinterpret_cast<const std::uint8_t*>(blob.data()),
                                                        static_cast<std::uint32_t>(blob.size())))
          << key.Type << ":" << key.Instance;
    }
    // The first version has no predecessor, so there is nothing to compare its difference counts
    // with.
    if (v == 0) continue;
    const auto [changed, added, removed] = Differences(versions[v - 1].files, versions[v].files);
    EXPECT_EQ(s.filesChanged, changed);
    EXPECT_EQ(s.filesAdded, added);
    EXPECT_EQ(s.filesRemoved, removed);
    const auto [recordsChanged, recordsAdded, recordsDeleted] =
        Differences(versions[v - 1].records, versions[v].records);
    EXPECT_EQ(s.recordsChanged, recordsChanged);
    EXPECT_EQ(s.recordsAdded, recordsAdded);
    EXPECT_EQ(s.recordsDeleted, recordsDeleted);
    // Each hop must contain every kind of file and record change, so the patch tools meet all of
    // them.
    for (unsigned n : {s.filesChanged, s.filesAdded, s.filesRemoved, s.recordsChanged, s.recordsAdded,
                       s.recordsDeleted})
      EXPECT_GT(n, 0u) << "every kind of change in every hop";
    // The large file and the client change in every version.
    for (const char* file : {"cd_image/data/textures.pak", "client/QuorvexClient.exe"})
      EXPECT_NE(versions[v - 1].files.at(file), versions[v].files.at(file)) << file;
    // Records of the binary-patched types change, so the hop has binary-patch entries.
    bool binaryPatched = false;
    // A hop passes if some record of a binary-patched type exists in both versions with different
    // bytes.
    for (const auto& [key, blob] : versions[v].records) {
      auto before = versions[v - 1].records.find(key);
      binaryPatched = binaryPatched || (ResourcePatchFormat::IsBinaryPatchType(key.Type) &&
                                        before != versions[v - 1].records.end() && before->second != blob);
    }
    EXPECT_TRUE(binaryPatched);
  }
}

TEST(DemoVersions, AFolderThatHoldsAVersionIsLeftAlone) {
  qx::test::TempDir dir;
  std::filesystem::create_directories(dir / "15.3");
  rtpatch::testing::WriteFile(dir / "15.3/mine.txt", "mine");
  std::string error;
  // 15.3 is checked before anything is written: 15.1 must not appear and the existing file must
  // keep its content.
  EXPECT_FALSE(GenerateDemoVersions(dir.str(), Small(1, 1), nullptr, &error));
  EXPECT_NE(error.find("15.3 is already there"), std::string::npos) << error;
  EXPECT_FALSE(std::filesystem::exists(dir / "15.1"));
  EXPECT_EQ(rtpatch::testing::ReadFile(dir / "15.3/mine.txt"), "mine");
}

}  // namespace
}  // namespace qx::demo
