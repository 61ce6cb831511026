/*
 * Splits patch names of the form "v<from>-v<to>" into their two versions, and turns a file stem
 * back into such a name before splitting it.
 */
#include "tools/author/patch_names.h"

#include <cctype>

namespace qx::author {

namespace {

std::string Folded(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool SplitPatchName(const std::string& name, Patch_t& patch, std::string* error) {
  const std::string folded = Folded(name);
  const std::size_t at = folded.find("-v");
  // at ≥ 2 keeps <from> non-empty and at + 2 < size keeps <to> non-empty. A second "-v" after the
  // first is refused.
  if (folded.size() < 5 || folded[0] != 'v' || at == std::string::npos || at < 2 || at + 2 >= folded.size() ||
      folded.find("-v", at + 1) != std::string::npos || name.find_first_of(" \t\r\n/\\") != std::string::npos) {
    *error = "'" + name + "' is not a patch name v<from>-v<to> with one '-v'";
    return false;
  }
  // The checks ran on a lower-cased copy, but the pieces are cut from `name` and keep its case:
  // "v15.1-v15.2" has "-v" at 5, giving from "15.1" and to "15.2".
  patch = {name, name.substr(1, at - 1), name.substr(at + 2)};
  return true;
}

bool NameFromStem(const std::string& stem, Patch_t& patch, std::string* error) {
  std::string name = stem;
  const std::string folded = Folded(stem);
  const std::size_t at = folded.find("-v");
  if (at == std::string::npos || folded.empty() || folded[0] != 'v') {
    *error = "'" + stem + "' is not the stem of a patch";
    return false;
  }
  // Every '-' except the one at `at` becomes '.', and only the two version letters are lowered:
  // "V15-1A-V15-2" becomes "v15.1A-v15.2".
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '-' && i != at) name[i] = '.';
  }
  name[0] = 'v';
  name[at + 1] = 'v';
  return SplitPatchName(name, patch, error);
}

}  // namespace qx::author
