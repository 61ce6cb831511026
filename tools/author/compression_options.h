// The options of the commands that build binary patches (rtpatch, patchset)
// that choose the builder's compression: "--level N" and "--zstd SETTINGS"
// (platform/rtpatch/builder.h, ParseZstdSettings). Without either, the
// builder's defaults hold: level 16 with parameters tuned for patching, the
// level's own ones or level 3 for segments with larger references. "--level N" alone is
// level N with its own parameters; "--zstd" changes what it names on top of
// the defaults (or of "--level N"). Either, given, holds for every file.
//
// Functions only; an option that cannot be read is false with a message.
#pragma once

#include <string>

#include "platform/rtpatch/builder.h"
#include "tools/author/command.h"

namespace qx::author {

// The names to list among the command's valued options.
inline constexpr const char* kLevelOption = "--level";
inline constexpr const char* kZstdOption = "--zstd";

// Sets `options` from the command's options. A level that is no number in
// range is `o`'s error; false with a message for settings that cannot be read.
bool ReadCompression(Options_c& o, rtpatch::BuildOptions_t& options, std::string* error);

}  // namespace qx::author

// The help lines of both options, a string literal for a command's help.
#define QX_AUTHOR_COMPRESSION_HELP \
    "  --level N          zstd level of the binary patches, 1..22, with the level's own\n" \
    "                     parameters, for every file\n" \
    "  --zstd SETTINGS    zstd's parameters, name=value,... (level, strategy, hashLog,\n" \
    "                     chainLog, searchLog, minMatch, targetLength, ldm, ldmHashLog,\n" \
    "                     ldmMinMatch, ldmBucketSizeLog, ldmHashRateLog) on top of the\n" \
    "                     default or --level, for every file; \"plain\" clears them\n" \
    "                     (\"plain,level=12\": the level's own parameters). The default,\n" \
    "                     tuned for patching, for references up to 8 MiB:\n" \
    "    level=16,hashLog=20,chainLog=20,ldmHashLog=22,ldmMinMatch=32,ldmHashRateLog=2,ldm=1\n" \
    "                     larger: level=3,ldm=1\n"
