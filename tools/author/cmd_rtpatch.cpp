// qxauthor rtpatch: makes a binary patch from two folders or two files.
#include <sys/stat.h>

#include <ostream>

#include "platform/fs/path.h"
#include "platform/rtpatch/builder.h"
#include "tools/author/command.h"
#include "tools/author/compression_options.h"
#include "tools/author/progress.h"

namespace qx::author {

namespace {

// True only when stat succeeds on the resolved path and it names a directory, so a missing path
// counts as a file and goes down the two-file branch of Run.
bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(fs::ResolvePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Exit status 2 means a usage error (bad option, wrong argument count, folder and file mixed), 1
// means the build failed, and 0 means success.
int Run(const Args& args, std::ostream& out, std::ostream& err) {
  Options_c o(args, {kLevelOption, kZstdOption, "--threads", "--segment-size", "--defer", "--name"}, {"--quiet", "-q"});
  rtpatch::BuildOptions_t options;
  std::string compressionError;
  if (!ReadCompression(o, options, &compressionError)) {
    err << "qxauthor rtpatch: " << compressionError << "\n";
    return 2;
  }
  // GetNumber keeps the default and records an error when the value is outside 1..64, so a bad
  // --threads is reported by the o.ok() check below rather than here.
  options.threads = static_cast<int>(o.GetNumber("--threads", options.threads, 1, 64));
  // The upper bound 32ll << 20 is 33554432 bytes, the same maximum that the help text gives for
  // --segment-size.
  options.segmentSize =
      static_cast<std::uint64_t>(o.GetNumber("--segment-size", static_cast<long long>(options.segmentSize), 4096,
                                             32ll << 20));
  // --defer is repeatable, and every value is kept in the order it was given.
  options.deferred = o.GetAll("--defer");
  // This check follows the GetNumber calls so that their range errors are reported here along with
  // any parse error.
  if (!o.ok() || o.positional().size() != 3) {
    err << "qxauthor rtpatch: " << (o.ok() ? "wants OLD NEW PATCH" : o.error()) << "\n";
    return 2;
  }
  const std::string& oldPath = o.positional()[0];
  const std::string& newPath = o.positional()[1];
  const std::string& patch = o.positional()[2];
  const bool quiet = o.Has("--quiet") || o.Has("-q");
  ProgressLine_c progress(err, quiet);
  // The progress callback is installed only when ProgressLine_c is enabled; otherwise
  // options.progress keeps its default.
  if (progress.Enabled()) options.progress = FilePatchProgress(progress, fs::FileNamePart(patch));
  rtpatch::BuildStats_t stats;
  std::string error;
  bool ok;
  // NEW decides the kind of patch. A folder NEW makes a folder patch, while a file or missing NEW
  // makes a single-entry patch, and then a missing OLD is passed on as no old content.
  if (IsFolder(newPath)) {
    // --name names the single entry of a two-file patch, so it is refused when the patch is
    // between two folders.
    if (o.Has("--name")) {
      err << "qxauthor rtpatch: --name is for a patch between two files\n";
      return 2;
    }
    ok = rtpatch::BuildFolderPatch(oldPath, newPath, patch, options, &stats, &error);
  } else {
    if (IsFolder(oldPath)) {
      err << "qxauthor rtpatch: OLD is a folder but NEW is not\n";
      return 2;
    }
    ok = rtpatch::BuildFilePatch(oldPath, newPath, patch, options, &stats, &error, o.Get("--name", "tmp.dat"));
  }
  // The progress line is cleared before the error or summary is written, so that the message does
  // not share a line with it.
  progress.Clear();
  if (!ok) {
    err << "qxauthor rtpatch: " << error << "\n";
    return 1;
  }
  if (!quiet) {
    out << patch << ": " << stats.added << " added, " << stats.modified << " modified, " << stats.deleted
        << " deleted, " << stats.unchanged << " unchanged; " << stats.newBytes << " bytes of new content in "
        << stats.patchSize << " bytes\n";
  }
  return 0;
}

}  // namespace

// This entry sits in the table that RunAuthor searches by name; it holds the name, a one-line
// summary, the full help text and the function to run.
extern const Command_t kRtpatchCommand = {
    "rtpatch", "make a binary patch (.rtp) from two folders or two files",
    "usage: qxauthor rtpatch [OPTIONS] OLD NEW PATCH\n"
    "Makes the patch file PATCH that turns OLD into NEW.\n"
    "  OLD, NEW folders: files only in NEW are added, files only in OLD deleted,\n"
    "                    changed files modified (names compared without regard to case).\n"
    "  OLD, NEW files:   one entry that turns the file \"tmp.dat\" (see --name) of the\n"
    "                    updated folder from OLD into NEW; a missing OLD means no old content.\n"
    "options:\n"
    QX_AUTHOR_COMPRESSION_HELP
    "  --threads N        files compressed at once (default 2)\n"
    "  --segment-size N   new bytes per segment, 4096..33554432 (default 33554432);\n"
    "                     bounds the memory needed to apply the patch\n"
    "  --defer PATH       mark PATH deferred: if it is busy when the patch is applied,\n"
    "                     it is staged and listed in Rename.ini (repeatable)\n"
    "  --name NAME        entry name of a patch between two files (default tmp.dat)\n"
    "  -q, --quiet        print nothing on success, and no progress\n"
    "On a terminal the files and bytes done and the time left are shown as the work goes.\n",
    Run};

}  // namespace qx::author
