/*
 * Scans the direct entries of each folder and keeps the regular files whose extension, once
 * upper-cased, is one of kPatchExtensions. Each kept file goes into `sets` under PatchStem of the
 * name before its last dot, then under the upper-cased extension. Entries from all folders are
 * merged into the one map the caller passes in.
 */
#include "tools/author/set_files.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "patcher/net/patch_set_format.h"
#include "platform/fs/path.h"

namespace qx::author {

bool FindSets(const std::vector<std::string>& folders, SetFiles& sets, std::string* error) {
  namespace stdfs = std::filesystem;
  for (const std::string& folder : folders) {
    std::error_code ec;
    // When the folder cannot be opened, the loop runs zero times and leaves `ec` set, which is
    // checked after the loop.
    for (const auto& entry : stdfs::directory_iterator(fs::ResolvePath(folder), ec)) {
      if (!entry.is_regular_file(ec)) continue;
      const std::string file = entry.path().filename().string();
      const std::size_t dot = file.rfind('.');
      // Names with no dot or with a leading dot are skipped. A leading dot would leave an empty
      // stem, as in ".RES".
      if (dot == std::string::npos || dot == 0) continue;
      std::string extension = file.substr(dot + 1);
      std::transform(extension.begin(), extension.end(), extension.begin(),
                     [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
      if (std::find_if(kPatchExtensions.begin(), kPatchExtensions.end(),
                       [&](const char* e) { return extension == e; }) == kPatchExtensions.end())
        continue;
      // emplace keeps an existing entry, so when two files give the same stem and extension, the
      // one met first in directory order wins.
      sets[PatchStem(file.substr(0, dot))].emplace(extension, entry.path().string());
    }
    if (ec) {
      *error = "cannot read " + folder + ": " + ec.message();
      return false;
    }
  }
  return true;
}

}  // namespace qx::author
