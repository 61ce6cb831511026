// The table of a binary patch file (".rtp", layout in
// platform/rtpatch/rtpatch_format.h), read for what the tools tell a user
// about a patch: which files it adds, changes and deletes, and what the old
// and new content of each is (size and digest). Only the header and the
// table are read; the payload and the file's checksum are the applier's to
// check. Every length is checked against the file before it is trusted; a
// file that is not a patch of the known format is refused and nothing is
// returned.
//
// Functions only; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx::author {

struct PatchEntry_t {
  std::string path;  // relative, '/' between folders
  std::uint8_t op = 0;  // rtpatch::format::kOpAdd, kOpModify, kOpDelete
  std::uint64_t oldSize = 0, oldDigest = 0, newSize = 0, newDigest = 0;
};

bool ReadPatchTable(const std::string& patchPath, std::vector<PatchEntry_t>& entries, std::string* error);

// Digest64 of a whole file; false when it cannot be read.
bool FileDigest64(const std::string& path, std::uint64_t& digest);

}  // namespace qx::author
