/*
 * Makes game-like bytes and the edits of a new version, with all randomness drawn from the
 * caller's DemoRng_c, so the order of generator calls fixes the bytes. MakeContent and the inserts
 * of an edit go through Append, which hands each kind to a generator that appends until it reaches
 * an end offset and may overshoot; Append then trims the output to exactly the size asked for.
 * EditContent sends text and markup to EditLines, which works on whole lines, and every other kind
 * to EditBytes, which works on sorted byte positions. If an edit leaves the data unchanged,
 * EditContent flips one byte so that the result always differs.
 */
#include "tools/demo/game_content.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace qx::demo {

namespace {

// Advances the state by a fixed step and returns a mix of it; used to fill the generator state and
// inside DeriveSeed.
std::uint64_t SplitMix(std::uint64_t& a_rState) {
  std::uint64_t z = (a_rState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::uint64_t RotateLeft(std::uint64_t a_nValue, int a_nBits) {
  // a_nBits must be from 1 to 63, because a shift by 64 is undefined; the callers pass 7, 17 and
  // 45.
  return (a_nValue << a_nBits) | (a_nValue >> (64 - a_nBits));
}

const char* const kWords[] = {
    "the",    "sword",  "of",      "quest",   "reward", "item",    "level",   "player", "guild",  "mission",
    "shield", "armor",  "mana",    "damage",  "heal",   "zone",    "vendor",  "ship",   "station", "sector",
    "cargo",  "engine", "reactor", "pilot",   "crew",   "faction", "trade",   "ore",    "jump",    "gate",
    "a",      "to",     "and",     "in",      "is",     "you",     "with",    "for",    "your",    "from",
    "enemy",  "ally",   "bonus",   "cooldown", "skill", "rank",    "credits", "hull",   "laser",   "beacon"};
constexpr std::size_t kWordCount = sizeof kWords / sizeof *kWords;


void AppendCode(DemoRng_c& a_rng, std::string& a_out, std::size_t a_nEnd) {
  static const unsigned char kOps[] = {0x8b, 0x89, 0x48, 0xe8, 0xff, 0x83, 0x0f, 0x85, 0x74, 0xc3,
                                       0x55, 0x5d, 0x31, 0xc0, 0x01, 0x39, 0x75, 0xeb, 0x8d, 0x00};
  std::uint32_t functions[256];
  // 256 targets, each at a 16-aligned offset no larger than the end, so calls and addresses repeat
  // a small set of values as real code does.
  for (std::uint32_t& f : functions) f = 0x401000 + static_cast<std::uint32_t>(a_rng.Below(a_nEnd + 1) & ~15u);
  const std::size_t start = a_out.size();
  while (a_out.size() < a_nEnd) {
    const std::uint64_t r = a_rng.Next();
    // The product of two random bytes shifted right by 11 gives 0..31, skewed low; after the
    // modulo by 20, the first entries of the table come up most often.
    const unsigned char op = kOps[(((r & 0xff) * ((r >> 8) & 0xff)) >> 11) % sizeof kOps];
    a_out.push_back(static_cast<char>(op));
    if (op == 0xe8 || op == 0x8d) {  // a call or an address
      const std::uint32_t target = functions[(r >> 16) & 0xff];
      // Written low byte first by shifts, so the byte order does not depend on the host.
      for (int b = 0; b < 4; ++b) a_out.push_back(static_cast<char>(target >> (8 * b)));
    } else if ((r >> 24) % 3 == 0) {
      a_out.push_back(static_cast<char>((r >> 32) & 0x3f));
    }
    // Runs only after 4,096 bytes of this call, and a copy is at most 143 bytes long, so the bound
    // passed to Below stays positive.
    if (a_out.size() - start > 4096 && (r >> 40) % 48 == 0) {  // an inlined sequence seen before
      const std::size_t length = 16 + ((r >> 48) & 0x7f);
      const std::size_t from = start + a_rng.Below(a_out.size() - start - length);
      // Indexes rather than iterators, because push_back may reallocate the string while it is
      // being read.
      for (std::size_t i = 0; i < length; ++i) a_out.push_back(a_out[from + i]);
    }
  }
}

void AppendTable(DemoRng_c& a_rng, std::string& a_out, std::size_t a_nEnd) {
  // Ids start between 100000 and 999999 and rise by 1 to 4 per 24-byte record; the last record may
  // pass a_nEnd and is trimmed by the caller.
  std::uint32_t id = 100000 + static_cast<std::uint32_t>(a_rng.Below(900000));
  while (a_out.size() < a_nEnd) {
    const std::uint64_t r = a_rng.Next();
    id += 1 + static_cast<std::uint32_t>(r & 3);
    const std::uint32_t fields[6] = {id,
                                     static_cast<std::uint32_t>((r >> 2) % 100),
                                     static_cast<std::uint32_t>((r >> 10) % 5000),
                                     static_cast<std::uint32_t>((r >> 23) & 1),
                                     0,
                                     static_cast<std::uint32_t>((r >> 24) % 70000)};
    a_out.append(reinterpret_cast<const char*>(fields), sizeof fields);
  }
}

void AppendTextLine(DemoRng_c& a_rng, std::string& a_out) {
  // Gives 4 to 17 words; Chance(150) adds a blank line after 15 % of lines, as a paragraph break.
  const std::uint64_t words = 4 + a_rng.Below(14);
  for (std::uint64_t w = 0; w < words; ++w) {
    if (w) a_out += ' ';
    a_out += GameWord(a_rng);
  }
  a_out += a_rng.Chance(150) ? ".\r\n\r\n" : ".\r\n";
}

void AppendMarkupLine(DemoRng_c& a_rng, std::string& a_out) {
  // One call of the generator per statement: the order of evaluation inside an
  // expression is unspecified, and the bytes must not depend on the compiler.
  const std::uint64_t r = a_rng.Next();
  // Indents by 2, 4, 6 or 8 spaces; for example, r & 3 = 1 gives 4. The id is 1000..90999, the
  // level 0..59 and the icon number 0..39.
  a_out.append(2 + 2 * (r & 3), ' ');
  a_out += '<';
  a_out += GameWord(a_rng);
  a_out += " id=\"" + std::to_string(1000 + (r >> 8) % 90000) + "\" name=\"";
  a_out += GameWord(a_rng);
  a_out += '_';
  a_out += GameWord(a_rng);
  a_out += "\" level=\"" + std::to_string((r >> 24) % 60) + "\" icon=\"icons/";
  a_out += GameWord(a_rng);
  a_out += "_" + std::to_string((r >> 32) % 40) + ".dds\"/>\r\n";
}

void AppendPacked(DemoRng_c& a_rng, std::string& a_out, std::size_t a_nEnd) {
  const std::size_t start = a_out.size();
  // Grows the string first, then fills 8 bytes per generator call; the tail shorter than 8 bytes
  // takes one call per byte.
  a_out.resize(a_nEnd);
  std::size_t at = start;
  for (; at + 8 <= a_nEnd; at += 8) {
    const std::uint64_t v = a_rng.Next();
    std::memcpy(&a_out[at], &v, 8);
  }
  for (; at < a_nEnd; ++at) a_out[at] = static_cast<char>(a_rng.Next());
}

void AppendArchive(DemoRng_c& a_rng, std::string& a_out, std::size_t a_nEnd) {
  // Directory: one 40-byte entry per block (name, offset, size, flags).
  const std::size_t blocks = std::max<std::size_t>(1, (a_nEnd - a_out.size()) / (96 << 10));
  a_out += "QPAK";
  for (std::size_t b = 0; b < blocks && a_out.size() + 40 < a_nEnd; ++b) {
    char entry[40] = {};
    const char* first = GameWord(a_rng);
    const char* second = GameWord(a_rng);
    // A width of 28 truncates the name to 27 characters and a terminating zero, leaving bytes
    // 28..39 for the three numbers.
    std::snprintf(entry, 28, "%s_%s_%zu", first, second, b);
    const std::uint32_t numbers[3] = {static_cast<std::uint32_t>(b * 98304), 98304, b % 7 == 0 ? 2u : 1u};
    std::memcpy(entry + 28, numbers, sizeof numbers);
    a_out.append(entry, sizeof entry);
  }
  while (a_out.size() < a_nEnd) {
    // Chunks of 8 KiB up to about 128 KiB: 70 % random packed data, 30 % table records.
    const std::size_t end = std::min(a_nEnd, a_out.size() + 8192 + a_rng.Below(120 << 10));
    if (a_rng.Chance(700)) {
      AppendPacked(a_rng, a_out, end);
    } else {
      AppendTable(a_rng, a_out, end);
    }
  }
}

void Append(DemoRng_c& a_rng, ContentKind_e a_kind, std::string& a_out, std::size_t a_nSize) {
  // The end is measured from the current size, so the call appends a_nSize bytes after whatever
  // a_out already holds.
  const std::size_t end = a_out.size() + a_nSize;
  switch (a_kind) {
    case ContentKind_e::kCode: AppendCode(a_rng, a_out, end); break;
    case ContentKind_e::kTable: AppendTable(a_rng, a_out, end); break;
    case ContentKind_e::kText:
      while (a_out.size() < end) AppendTextLine(a_rng, a_out);
      break;
    case ContentKind_e::kMarkup:
      while (a_out.size() < end) AppendMarkupLine(a_rng, a_out);
      break;
    case ContentKind_e::kPacked: AppendPacked(a_rng, a_out, end); break;
    case ContentKind_e::kArchive: AppendArchive(a_rng, a_out, end); break;
  }
  // Trims the overshoot of the generators, which stop only once they reach or pass the end.
  a_out.resize(end);
}

bool IsLineKind(ContentKind_e a_kind) { return a_kind == ContentKind_e::kText || a_kind == ContentKind_e::kMarkup; }

// Text and markup: whole lines rewritten, inserted and removed.
std::string EditLines(DemoRng_c& a_rng, ContentKind_e a_kind, const std::string& a_sData) {
  std::vector<std::size_t> lineStarts{0};
  for (std::size_t i = 0; i < a_sData.size(); ++i) {
    // A newline at the very end starts no further line; for example, "a\r\nb\r\n" gives starts {0,
    // 3}.
    if (a_sData[i] == '\n' && i + 1 < a_sData.size()) lineStarts.push_back(i + 1);
  }
  // One change per hundred lines plus one; for example, 250 lines give 3 picks, fewer if two picks
  // land on the same line.
  const std::size_t changes = 1 + lineStarts.size() / 100;
  std::vector<std::size_t> picked;
  for (std::size_t i = 0; i < changes; ++i) picked.push_back(a_rng.Below(lineStarts.size()));
  std::sort(picked.begin(), picked.end());
  // Sorted and without duplicates, so the lines are edited in one forward pass and no line is
  // edited twice.
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  std::string out;
  out.reserve(a_sData.size() + 4096);
  std::size_t copied = 0;
  for (std::size_t line : picked) {
    const std::size_t begin = lineStarts[line];
    const std::size_t end = line + 1 < lineStarts.size() ? lineStarts[line + 1] : a_sData.size();
    out.append(a_sData, copied, begin - copied);
    // 0 drops the line, 1 and 2 replace it with a new line, and 3 keeps it and adds a new line
    // after it.
    const std::uint64_t what = a_rng.Below(4);
    if (what != 0) {  // rewritten or with a new line before it (0: removed)
      if (what == 3) out.append(a_sData, begin, end - begin);
      if (a_kind == ContentKind_e::kText) {
        AppendTextLine(a_rng, out);
      } else {
        AppendMarkupLine(a_rng, out);
      }
    }
    // Moves past the original line, so it is not copied again at the next gap.
    copied = end;
  }
  out.append(a_sData, copied, std::string::npos);
  return out;
}

// Binary kinds: events at sorted positions, applied in one pass.
std::string EditBytes(DemoRng_c& a_rng, ContentKind_e a_kind, const std::string& a_sData) {
  enum Event_e { kOverwrite, kInsert, kRemove, kReplaceRun };
  struct Event_t {
    std::size_t at;
    Event_e what;
  };
  const std::size_t size = a_sData.size();
  std::vector<Event_t> events;
  // The counts grow with the size; for example, 3 MiB of archive gives 9 overwrites, 1 insert, 1
  // removal and 1 replaced run.
  const std::size_t overwrites = 3 + size / (512 << 10);
  for (std::size_t i = 0; i < overwrites; ++i) events.push_back({a_rng.Below(size + 1), kOverwrite});
  if (size > 8192) {
    const std::size_t shifts = 1 + size / (8 << 20);
    for (std::size_t i = 0; i < shifts; ++i) {
      events.push_back({a_rng.Below(size + 1), kInsert});
      events.push_back({a_rng.Below(size + 1), kRemove});
    }
  }
  if ((a_kind == ContentKind_e::kArchive || a_kind == ContentKind_e::kPacked) && size > (64 << 10)) {
    const std::size_t runs = 1 + size / (16 << 20);
    for (std::size_t i = 0; i < runs; ++i) events.push_back({a_rng.Below(size + 1), kReplaceRun});
  }
  // Sorted by position, so the events apply in one pass from the front.
  std::sort(events.begin(), events.end(), [](const Event_t& a, const Event_t& b) { return a.at < b.at; });

  // New data inside an archive is packed data; every other kind inserts more of its own kind.
  const ContentKind_e inserted = a_kind == ContentKind_e::kArchive ? ContentKind_e::kPacked : a_kind;
  std::string out;
  out.reserve(size + (size >> 4) + 65536);
  std::size_t copied = 0;
  for (const Event_t& e : events) {
    if (e.at < copied) continue;  // inside a run already changed
    out.append(a_sData, copied, e.at - copied);
    copied = e.at;
    switch (e.what) {
      case kOverwrite: {
        // 1 to 16 new bytes, clipped at the end of the data; an overwrite at the very end
        // therefore changes nothing.
        const std::size_t length = std::min<std::size_t>(1 + a_rng.Below(16), size - copied);
        for (std::size_t i = 0; i < length; ++i) out.push_back(static_cast<char>(a_rng.Next()));
        copied += length;
        break;
      }
      // The insert consumes no old bytes, so copying continues from the same position.
      case kInsert: Append(a_rng, inserted, out, 64 + a_rng.Below(16 << 10)); break;
      // Skips 16 to 4111 old bytes, fewer near the end.
      case kRemove: copied += std::min<std::size_t>(16 + a_rng.Below(4096), size - copied); break;
      case kReplaceRun: {
        const std::size_t length = std::min<std::size_t>(16384 + a_rng.Below(240 << 10), size - copied);
        // The replacement is 15/16 to 17/16 of the run; for example, a run of 16384 bytes becomes
        // 15360 to 17408 new bytes.
        Append(a_rng, ContentKind_e::kPacked, out, length - length / 16 + a_rng.Below(length / 8 + 1));
        copied += length;
        break;
      }
    }
  }
  out.append(a_sData, copied, std::string::npos);
  return out;
}

}  // namespace

DemoRng_c::DemoRng_c(std::uint64_t a_nSeed) {
  // Fills the four state words from successive SplitMix outputs, advancing a local copy of the
  // seed.
  for (std::uint64_t& word : m_state) word = SplitMix(a_nSeed);
}

std::uint64_t DemoRng_c::Next() {
  // The output is taken from state word 1 before the state is updated.
  const std::uint64_t result = RotateLeft(m_state[1] * 5, 7) * 9;
  const std::uint64_t t = m_state[1] << 17;
  m_state[2] ^= m_state[0];
  m_state[3] ^= m_state[1];
  m_state[1] ^= m_state[2];
  m_state[0] ^= m_state[3];
  m_state[2] ^= t;
  m_state[3] = RotateLeft(m_state[3], 45);
  return result;
}

std::uint64_t DemoRng_c::LogBetween(std::uint64_t a_nLow, std::uint64_t a_nHigh) {
  // A low end of zero is raised to 1, because zero could never be doubled.
  a_nLow = std::max<std::uint64_t>(a_nLow, 1);
  if (a_nHigh <= a_nLow) return a_nLow;
  // Double the low end a random number of times, then pick within that octave.
  std::uint64_t octaves = 0;
  while ((a_nLow << (octaves + 1)) <= a_nHigh) ++octaves;
  const std::uint64_t base = a_nLow << Below(octaves + 1);
  return std::min(a_nHigh, base + Below(base));
}

const char* GameWord(DemoRng_c& a_rng) {
  // Zipf-like: low indexes (short, common words) come up more often.
  const std::uint64_t r = a_rng.Next();
  // The product of two bytes shifted right by 10 gives 0..63, skewed low; for example, bytes 200
  // and 10 give 2000 >> 10 = 1, "sword". Indexes 50 to 63 wrap around to the start of the list.
  return kWords[((r & 0xff) * ((r >> 8) & 0xff) >> 10) % kWordCount];
}

std::uint64_t DeriveSeed(std::uint64_t a_nSeed, std::string_view a_sName, std::uint64_t a_nSalt) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : a_sName) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  // The seed, the rotated hash and the scaled salt are combined, so a change in any one gives a
  // different result; the first SplitMix output is discarded and the second is returned.
  std::uint64_t state = a_nSeed ^ RotateLeft(hash, 17) ^ (a_nSalt * 0xD6E8FEB86659FD93ull);
  SplitMix(state);
  return SplitMix(state);
}

std::string MakeContent(DemoRng_c& a_rng, ContentKind_e a_kind, std::size_t a_nSize) {
  std::string out;
  // The extra 256 bytes leave room for a generator's overshoot before Append trims it.
  out.reserve(a_nSize + 256);
  Append(a_rng, a_kind, out, a_nSize);
  return out;
}

std::string EditContent(DemoRng_c& a_rng, ContentKind_e a_kind, std::string a_sData) {
  // An empty file gets 1 to 256 fresh bytes of its kind.
  if (a_sData.empty()) return MakeContent(a_rng, a_kind, 1 + a_rng.Below(256));
  std::string edited = IsLineKind(a_kind) ? EditLines(a_rng, a_kind, a_sData) : EditBytes(a_rng, a_kind, a_sData);
  if (edited == a_sData) {  // a tiny file whose edits fell on its end, or rewrote what it had
    // XOR with a value from 1 to 255 always changes the byte, so the result differs from the
    // input.
    edited[a_rng.Below(edited.size())] ^= static_cast<char>(1 + a_rng.Below(255));
  }
  return edited;
}

}  // namespace qx::demo
