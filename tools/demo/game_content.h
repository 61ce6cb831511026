// Game-like content for the demo installations: bytes that look and compress
// like the files and resources of an installed game, and the edits a new
// version makes to them.
//
// Every function is deterministic: the same generator state gives the same
// bytes on every machine (DemoRng_c is our own xoshiro256** seeded through
// SplitMix64, not a library distribution whose algorithm may differ between
// standard libraries). The kinds, and the share of their size that zlib -6
// leaves of 2 MB:
//   kCode     machine-code-like bytes with addresses and repeated sequences (~60 %)
//   kTable    records of small integers with ascending ids (~40 %)
//   kText     words, lines and paragraphs (~20 %)
//   kMarkup   XML elements with attributes (~17 %)
//   kPacked   already-compressed data: random bytes (100 %)
//   kArchive  an asset archive: a directory table, then packed and table
//             blocks (~80 %)
// EditContent makes the changes of a new version: a handful of small edits
// scattered through the data, a few inserted and removed runs, for an archive
// a few blocks replaced by new packed data, for text and markup one line in a
// hundred rewritten, inserted or removed. The amount grows with the size, so a
// large file changes in several places; the result always differs.
//
// No shared state; each DemoRng_c is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qx::demo {

class DemoRng_c {
 public:
  explicit DemoRng_c(std::uint64_t a_nSeed);
  std::uint64_t Next();
  // A number in [0, a_nBound) (a_nBound > 0); the tiny modulo bias does not matter here.
  std::uint64_t Below(std::uint64_t a_nBound) { return Next() % a_nBound; }
  // A number in [a_nLow, a_nHigh], spread evenly on a logarithmic scale.
  std::uint64_t LogBetween(std::uint64_t a_nLow, std::uint64_t a_nHigh);
  // True with the probability a_nPerMille / 1000.
  bool Chance(unsigned a_nPerMille) { return Below(1000) < a_nPerMille; }

 private:
  std::uint64_t m_state[4];
};

// A common word of the game's texts (short ones more often); for names too.
const char* GameWord(DemoRng_c& a_rng);

// One 64-bit seed from a seed and a name (FNV-1a of the name, mixed).
std::uint64_t DeriveSeed(std::uint64_t a_nSeed, std::string_view a_sName, std::uint64_t a_nSalt = 0);

enum class ContentKind_e { kCode, kTable, kText, kMarkup, kPacked, kArchive };

// `a_nSize` bytes of the kind.
std::string MakeContent(DemoRng_c& a_rng, ContentKind_e a_kind, std::size_t a_nSize);

// The next version of `a_sData` (content of the kind).
std::string EditContent(DemoRng_c& a_rng, ContentKind_e a_kind, std::string a_sData);

}  // namespace qx::demo
