// Writes a synthetic game update for the patch benchmark: OUT/old and OUT/new,
// about 100 files and 100 MB, files up to 20 MB. The content imitates a game
// installation: executable-like code (skewed opcode bytes with embedded
// addresses), data tables, text, and incompressible packed assets. Between the
// two versions most files get small scattered edits, a few insertions and
// deletions; some stay equal; a few are removed and a few added.
// Deterministic: the same OUT holds the same bytes on every run.
//
// With --big, writes instead an update of one large archive (160 MiB, or as
// many MiB as given after OUT), as a game's big data file changes: entries of
// packed assets, code, tables and text; a few entries replaced, removed or
// added, some edited in place.
//
// With --worst, writes instead the update that needs the most memory to apply:
// two files of 128 MiB of random bytes, each new segment (the largest, 32 MiB)
// made of pieces of every page of the old file's reference range that the
// builder gives it (96 MiB), so that decoding it reads all of that range.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using Rng = std::mt19937_64;

std::string Code(Rng& rng, std::size_t size) {
  static const unsigned char kOps[] = {0x8b, 0x89, 0x48, 0xe8, 0xff, 0x83, 0x0f, 0x85, 0x74, 0xc3,
                                       0x55, 0x5d, 0x31, 0xc0, 0x01, 0x39, 0x75, 0xeb, 0x8d, 0x00};
  std::string out;
  out.reserve(size);
  std::geometric_distribution<int> op(0.18);
  std::vector<std::uint32_t> functions;
  for (int i = 0; i < 512; ++i) functions.push_back(static_cast<std::uint32_t>(rng() % (size + 1)));
  while (out.size() < size) {
    int k = op(rng) % static_cast<int>(sizeof kOps);
    out.push_back(static_cast<char>(kOps[k]));
    if (kOps[k] == 0xe8 || kOps[k] == 0x8d) {  // a call or an address: 4 bytes
      std::uint32_t target = functions[rng() % functions.size()] + 0x401000;
      for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>(target >> (8 * b)));
    } else if (rng() % 3 == 0) {
      out.push_back(static_cast<char>(rng() % 64));
    }
    if (out.size() > 4096 && rng() % 40 == 0) {  // an inlined sequence seen before
      std::size_t from = rng() % (out.size() - 200);
      out.append(out, from, 20 + rng() % 120);
    }
  }
  out.resize(size);
  return out;
}

std::string Table(Rng& rng, std::size_t size) {
  std::string out;
  out.reserve(size);
  std::uint32_t id = 1000000;
  while (out.size() < size) {
    id += 1 + rng() % 3;
    std::uint32_t fields[6] = {id, static_cast<std::uint32_t>(rng() % 100), static_cast<std::uint32_t>(rng() % 5000),
                               static_cast<std::uint32_t>(rng() % 2), 0, static_cast<std::uint32_t>(rng() % 70000)};
    out.append(reinterpret_cast<const char*>(fields), sizeof fields);
  }
  out.resize(size);
  return out;
}

std::string Text(Rng& rng, std::size_t size) {
  static const char* kWords[] = {"the", "sword", "of", "quest", "reward", "item", "level", "player", "guild",
                                 "mission", "shield", "armor", "mana", "damage", "heal", "zone", "npc", "vendor"};
  std::string out;
  while (out.size() < size) {
    out += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    out += rng() % 12 == 0 ? "\r\n" : " ";
  }
  out.resize(size);
  return out;
}

std::string Packed(Rng& rng, std::size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

std::string Content(Rng& rng, int kind, std::size_t size) {
  switch (kind) {
    case 0: return Code(rng, size);
    case 1: return Table(rng, size);
    case 2: return Text(rng, size);
    default: return Packed(rng, size);
  }
}

// Small scattered edits, a few insertions and deletions.
std::string Edit(Rng& rng, std::string data, int kind) {
  const std::size_t edits = 4 + data.size() / (256 << 10);
  for (std::size_t i = 0; i < edits && !data.empty(); ++i) {
    std::size_t at = rng() % data.size();
    std::size_t run = 1 + rng() % 12;
    for (std::size_t j = at; j < std::min(data.size(), at + run); ++j) data[j] = static_cast<char>(rng());
  }
  const int shifts = 1 + static_cast<int>(data.size() / (4 << 20));
  for (int i = 0; i < shifts && data.size() > 8192; ++i) {
    std::size_t at = rng() % data.size();
    data.insert(at, Content(rng, kind, 64 + rng() % 8192));
    std::size_t cut = rng() % (data.size() - 4096);
    data.erase(cut, 16 + rng() % 2048);
  }
  return data;
}

void Write(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The builder's reference range for the segment of new bytes at `start`, for
// files of equal size: three segments around the same position.
std::size_t ReferenceBegin(std::size_t start, std::size_t size, std::size_t segment) {
  std::size_t begin = start > segment ? start - segment : 0;
  const std::size_t end = std::min(size, begin + 3 * segment);
  return end - 3 * segment;
}

int WriteWorst(const std::filesystem::path& out) {
  constexpr std::size_t kSize = 128u << 20, kSegment = 32u << 20, kPage = 4096;
  constexpr std::size_t kPiece = kSegment / (3 * kSegment / kPage) + 1;  // a third of every page, rounded up
  Rng rng(20240602);
  for (int file = 0; file < 2; ++file) {
    std::string old(kSize, '\0');
    for (std::size_t i = 0; i < kSize; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(&old[i], &v, 8);
    }
    std::string fresh;
    fresh.reserve(kSize);
    for (std::size_t start = 0; start < kSize; start += kSegment) {
      const std::size_t begin = ReferenceBegin(start, kSize, kSegment);
      const std::size_t offset = (start / kSegment) * 700 % (kPage - kPiece);
      std::string segment;
      for (std::size_t page = begin; page < begin + 3 * kSegment && segment.size() < kSegment; page += kPage) {
        segment.append(old, page + offset, kPiece);
      }
      segment.resize(kSegment);
      fresh += segment;
    }
    const std::string name = "bin/large" + std::to_string(file) + ".pak";
    Write(out / "old" / name, old);
    Write(out / "new" / name, fresh);
  }
  std::printf("%zu bytes in 2 files\n", 2 * kSize);
  return 0;
}

int WriteBig(const std::filesystem::path& out, std::size_t megabytes) {
  const std::size_t kTotal = megabytes << 20;
  Rng rng(20240603);
  std::uniform_real_distribution<double> logSize(std::log(16e3), std::log(4e6));
  std::string old, fresh;
  old.reserve(kTotal + (8u << 20));
  fresh.reserve(kTotal + (16u << 20));
  auto entry = [&](std::size_t size, int kind) {
    std::string header(64, '\0');
    for (char& c : header) c = static_cast<char>(rng());
    return header + Content(rng, kind, size);
  };
  auto kindOf = [&] {
    const int r = static_cast<int>(rng() % 100);
    return r < 60 ? 3 : r < 75 ? 0 : r < 90 ? 1 : 2;
  };
  while (old.size() < kTotal) {
    const int kind = kindOf();
    const std::string item = entry(static_cast<std::size_t>(std::exp(logSize(rng))), kind);
    old += item;
    const int fate = static_cast<int>(rng() % 100);
    if (fate < 3) {
      // removed
    } else if (fate < 8) {
      fresh += entry(item.size(), kind);  // replaced
    } else if (fate < 20) {
      fresh += Edit(rng, item, kind);
    } else {
      fresh += item;
    }
    if (rng() % 50 == 0) fresh += entry(static_cast<std::size_t>(std::exp(logSize(rng))), kindOf());  // added
  }
  Write(out / "old" / "cd_image/data/world.pak", old);
  Write(out / "new" / "cd_image/data/world.pak", fresh);
  std::printf("%zu bytes old, %zu bytes new in one file\n", old.size(), fresh.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--worst") return WriteWorst(argv[2]);
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--big")
    return WriteBig(argv[2], argc == 4 ? std::strtoul(argv[3], nullptr, 10) : 160);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s [--big OUT [MB] | --worst OUT | OUT]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  Rng rng(20240601);
  const char* folders[] = {"", "bin/", "cd_image/data/", "cd_image/data/gui/", "cd_image/data/maps/",
                           "cd_image/data/sound/"};
  const std::size_t big[] = {20u << 20, 16u << 20, 12u << 20, 8u << 20};
  std::size_t total = 0;
  for (int i = 0; i < 100; ++i) {
    std::size_t size;
    if (i < 4) {
      size = big[i];
    } else {
      std::uniform_real_distribution<double> logSize(std::log(40e3), std::log(1.6e6));
      size = static_cast<std::size_t>(std::exp(logSize(rng)));
    }
    const int kind = i < 4 ? static_cast<int>(i % 2) : static_cast<int>(rng() % 4);
    static const char* kExt[] = {".dll", ".tbl", ".txt", ".pak"};
    const std::string name = std::string(folders[rng() % 6]) + "file" + std::to_string(i) + kExt[kind];
    const std::string old = Content(rng, kind, size);
    const int fate = static_cast<int>(rng() % 100);
    if (i % 30 == 10) {  // removed
      Write(out / "old" / name, old);
    } else if (i % 30 == 20) {  // added
      Write(out / "new" / name, old);
    } else if (fate < 25 && i >= 4) {  // unchanged
      Write(out / "old" / name, old);
      Write(out / "new" / name, old);
    } else {
      Write(out / "old" / name, old);
      Write(out / "new" / name, Edit(rng, old, kind));
    }
    total += size;
  }
  std::printf("%zu bytes in 100 files\n", total);
  return 0;
}
