// The patch sets lying in folders, as "qxauthor patchset" writes them: the
// files STEM.RTP, .RES, .CHK and .SIG (extensions in any letter case), found
// by their stem in capitals (patcher/net/patch_set_format.h). Other files are
// not looked at. A set may be incomplete; the caller decides what a missing
// file means.
//
// Functions only; a folder that cannot be read is false with a message.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qx::author {

// Stem (upper case) -> extension (upper case) -> path of the file.
using SetFiles = std::map<std::string, std::map<std::string, std::string>>;

// Adds the set files of every folder to `sets`.
bool FindSets(const std::vector<std::string>& folders, SetFiles& sets, std::string* error);

}  // namespace qx::author
