#include "tools/author/compression_options.h"

namespace qx::author {

bool ReadCompression(Options_c& o, rtpatch::BuildOptions_t& options, std::string* error) {
  if (!o.Has(kLevelOption) && !o.Has(kZstdOption)) return true;
  if (o.Has(kLevelOption)) {
    // A level alone means that level's own parameters, as it always has.
    options.level = static_cast<int>(o.GetNumber(kLevelOption, options.level, 1, 22));
    options.tuning = rtpatch::ZstdTuning_t{};
  }
  if (o.Has(kZstdOption) && !rtpatch::ParseZstdSettings(o.Get(kZstdOption), options.level, options.tuning, error)) {
    *error = "--zstd: " + *error;
    return false;
  }
  options.tunedReference = options.largeReference = 0;  // what was asked for, for every file
  return true;
}

}  // namespace qx::author
