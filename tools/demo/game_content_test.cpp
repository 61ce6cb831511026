/*
 * Checks the content kinds against the promises of their header. Each kind at 2 MiB must have
 * exactly that size, must compress under zlib level 6 to a share within a range around its target,
 * and must come out the same from the same generator state. An edit must change files of 1 byte,
 * 600 bytes and 3 MiB; for the large size it must keep at least nine in ten sampled blocks and
 * stay within 10 % of the old size. Derived seeds must depend on each input, and LogBetween must
 * stay within its bounds.
 */
#include "tools/demo/game_content.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <vector>

namespace qx::demo {
namespace {

double CompressedShare(const std::string& a_sData) {
  // compressBound is big enough for any input, and compress2 sets length to the compressed size,
  // so the share is compressed over original; 0.2 means a fifth.
  uLongf length = compressBound(static_cast<uLong>(a_sData.size()));
  std::vector<Bytef> out(length);
  compress2(out.data(), &length, reinterpret_cast<const Bytef*>(a_sData.data()), static_cast<uLong>(a_sData.size()), 6);
  return static_cast<double>(length) / static_cast<double>(a_sData.size());
}

struct KindCase_t {
  const char* name;
  ContentKind_e kind;
  double lowShare, highShare;  // of the size after zlib -6
};

const KindCase_t kKinds[] = {
    {"code", ContentKind_e::kCode, 0.45, 0.75},      {"table", ContentKind_e::kTable, 0.20, 0.50},
    {"text", ContentKind_e::kText, 0.12, 0.35},      {"markup", ContentKind_e::kMarkup, 0.08, 0.35},
    {"packed", ContentKind_e::kPacked, 0.99, 1.01},  {"archive", ContentKind_e::kArchive, 0.65, 0.95},
};

TEST(GameContent, EachKindHasItsSizeAndCompressesLikeWhatItImitates) {
  for (const KindCase_t& c : kKinds) {
    SCOPED_TRACE(c.name);
    DemoRng_c rng(7);
    const std::string data = MakeContent(rng, c.kind, 2 << 20);
    ASSERT_EQ(data.size(), 2u << 20);
    const double share = CompressedShare(data);
    EXPECT_GE(share, c.lowShare);
    EXPECT_LE(share, c.highShare);
    DemoRng_c again(7);
    EXPECT_EQ(MakeContent(again, c.kind, 2 << 20), data) << "the same state gives the same bytes";
  }
}

TEST(GameContent, AnEditChangesLittleOfALargeFileAndSomethingOfASmallOne) {
  for (const KindCase_t& c : kKinds) {
    // Sizes 1, 600 and 3 MiB; the retention and size checks below apply only to the large size.
    for (std::size_t size : {std::size_t{1}, std::size_t{600}, std::size_t{3} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      DemoRng_c rng(11);
      const std::string old = MakeContent(rng, c.kind, size);
      const std::string edited = EditContent(rng, c.kind, old);
      EXPECT_NE(edited, old);
      if (size < 4096) continue;
      // Most of the old bytes are still there, in order: count the 256-byte
      // blocks of the old content found again in the new.
      std::size_t found = 0, blocks = 0, from = 0;
      // Samples a 256-byte block every 16 KiB, so 3 MiB gives 192 blocks, of which at least 173
      // must be found.
      for (std::size_t at = 0; at + 256 <= old.size(); at += 16384, ++blocks) {
        // Each search starts 64 KiB before the last match, so blocks shifted back by removals are
        // still found while the order is mostly kept.
        const std::size_t where = edited.find(old.substr(at, 256), from > 65536 ? from - 65536 : 0);
        if (where != std::string::npos) {
          ++found;
          from = where;
        }
      }
      EXPECT_GE(found * 10, blocks * 9) << found << " of " << blocks << " blocks kept";
      // Inserts, removals and replaced runs may move the size by less than a tenth either way.
      EXPECT_LT(edited.size(), old.size() + old.size() / 10);
      EXPECT_GT(edited.size(), old.size() - old.size() / 10);
    }
  }
  DemoRng_c rng(1);
  EXPECT_FALSE(EditContent(rng, ContentKind_e::kText, "").empty()) << "an empty file gets content";
}

TEST(GameContent, SeedsDependOnSeedNameAndSalt) {
  // Changing the seed, one character of the name or the salt must each change the result.
  const std::uint64_t base = DeriveSeed(1, "client/QuorvexClient.exe", 2);
  EXPECT_EQ(DeriveSeed(1, "client/QuorvexClient.exe", 2), base);
  EXPECT_NE(DeriveSeed(2, "client/QuorvexClient.exe", 2), base);
  EXPECT_NE(DeriveSeed(1, "client/QuorvexClient.exd", 2), base);
  EXPECT_NE(DeriveSeed(1, "client/QuorvexClient.exe", 3), base);
  DemoRng_c rng(3);
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t n = rng.LogBetween(64, 900);
    ASSERT_GE(n, 64u);
    ASSERT_LE(n, 900u);
  }
}

}  // namespace
}  // namespace qx::demo
