// Patch names read back into their versions, for the tools that publish and
// apply patches. A patch name is "v<from>-v<to>" ("v15.1-v15.2"); its stem,
// which names the set's files, has every '.' made '-' and is in capitals
// ("V15-1-V15-2", patcher/net/patch_set_format.h). A stem is read back by
// taking each '-' inside a version as '.', so a version that itself holds a
// '-' cannot be told from its stem.
//
// Functions only; an unreadable name is false with a message.
#pragma once

#include <string>

namespace qx::author {

struct Patch_t {
  std::string name, from, to;
};

// "v<from>-v<to>" with exactly one "-v" (any letter case) and no blanks or
// path separators.
bool SplitPatchName(const std::string& name, Patch_t& patch, std::string* error);

// The patch a stem names ("V15-1-V15-2": v15.1-v15.2).
bool NameFromStem(const std::string& stem, Patch_t& patch, std::string* error);

}  // namespace qx::author
