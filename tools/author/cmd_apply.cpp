// qxauthor apply: applies a binary patch to a folder, as the patcher would.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <vector>

#include "platform/fs/path.h"
#include "platform/rtpatch/rtpatch.h"
#include "platform/rtpatch/rtpatch_format.h"
#include "tools/author/command.h"
#include "tools/author/keyfile.h"
#include "tools/author/patch_names.h"
#include "tools/author/patch_table.h"
#include "tools/author/progress.h"

namespace qx::author {

namespace {

namespace fmt = rtpatch::format;

// What the library's callbacks tell during one application. Callbacks are
// plain functions: the command keeps its state here while it runs.
struct ApplyWatch_t {
  std::ostream* trace = nullptr;     // -v: every callback as a line
  ProgressLine_c* progress = nullptr;
  std::string file;                  // named and not yet done ("" between files)
  unsigned files = 0, filesDone = 0, delayed = 0;
  double share = 0;
};
ApplyWatch_t* g_watch = nullptr;

std::string Shown(const char* name) { return fs::ToSlashes(name ? name : ""); }

LPVOID Watch(UINT id, LPVOID parm) {
  static char go[] = "";
  if (!g_watch) return go;
  ApplyWatch_t& w = *g_watch;
  switch (id) {
    case rtpatch::kCallbackFileCount: w.files = *static_cast<DWORD*>(parm); break;
    case rtpatch::kCallbackFileName: w.file = Shown(static_cast<const char*>(parm)); break;
    case rtpatch::kCallbackFileDone:
      w.file.clear();
      ++w.filesDone;
      break;
    case rtpatch::kCallbackProgress: w.share = *static_cast<DWORD*>(parm) / double(rtpatch::kProgressMax); break;
    case rtpatch::kCallbackDelayed: ++w.delayed; break;
    default: break;
  }
  if (w.trace) {
    std::ostream& t = *w.trace;
    switch (id) {
      case rtpatch::kCallbackFileCount: t << "files: " << w.files << "\n"; break;
      case rtpatch::kCallbackFileName: t << "file: " << static_cast<const char*>(parm) << "\n"; break;
      case rtpatch::kCallbackFileDone: t << "done\n"; break;
      case rtpatch::kCallbackMissingFile: t << "missing file\n"; break;
      case rtpatch::kCallbackInvalidPatch: t << "invalid patch\n"; break;
      case rtpatch::kCallbackDelayed: t << "delayed: see Rename.ini\n"; break;
      default: break;
    }
  }
  if (w.progress) {
    w.progress->ShowShare("applying", std::to_string(w.filesDone) + "/" + std::to_string(w.files) + " files",
                          w.share);
  }
  return go;
}

// A file of the folder as it was before the patch: whether it was there and
// which file it was, so that what the patch did can be told afterwards.
struct Before_t {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
};

Before_t Look(const std::string& path) {
  Before_t b;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    b = {true, st.st_dev, st.st_ino, st.st_mtim};
  }
  return b;
}

bool Changed(const Before_t& before, const Before_t& after) {
  if (before.exists != after.exists) return true;
  return before.exists && (before.device != after.device || before.inode != after.inode ||
                           before.modified.tv_sec != after.modified.tv_sec ||
                           before.modified.tv_nsec != after.modified.tv_nsec);
}

std::string InFolder(const std::string& folder, const std::string& relative) {
  return fs::ResolvePath((folder.empty() ? std::string(".") : folder) + "/" + relative);
}

// The first line of the folder's version.id; "" when there is none.
std::string FolderVersion(const std::string& folder) {
  std::string text, ignored;
  if (!ReadTextFile(InFolder(folder, "version.id"), text, &ignored)) return {};
  return text.substr(0, text.find_first_of("\r\n"));
}

// Why a file may be neither old nor new, when it can be told: the folder is
// at another version than the patch starts from. Told by the folder's
// version.id against the patch's entry for it, or against the versions the
// patch file's name gives.
std::string VersionHint(const std::string& patch, const std::string& folder,
                        const std::vector<PatchEntry_t>& entries) {
  const std::string version = FolderVersion(folder);
  if (version.empty()) return {};
  Patch_t named;
  std::string ignored;
  std::string stem(fs::FileNamePart(patch));
  stem = stem.substr(0, stem.rfind('.'));
  const bool hasNames = NameFromStem(stem, named, &ignored);
  const std::string updates =
      hasNames ? "this patch updates " + named.from + " to " + named.to : "this patch starts from another version";
  for (const PatchEntry_t& e : entries) {
    if (!fs::NamesEqual(e.path, "version.id") || e.op != fmt::kOpModify) continue;
    std::uint64_t digest = 0;
    if (!FileDigest64(InFolder(folder, "version.id"), digest)) return {};
    if (digest == e.oldDigest) return {};  // the right version: the file itself differs
    if (digest == e.newDigest) return "the folder is at version " + version + ", which this patch makes";
    return "the folder is at version " + version + "; " + updates;
  }
  if (hasNames && !fs::NamesEqual(version, named.from)) {
    return "the folder is at version " + version + "; " + updates;
  }
  return {};
}

int Run(const Args& args, std::ostream& out, std::ostream& err) {
  Options_c o(args, {}, {"--verbose", "-v", "--stats", "--quiet", "-q"});
  if (!o.ok() || o.positional().empty() || o.positional().size() > 2) {
    err << "qxauthor apply: " << (o.ok() ? "wants PATCH [FOLDER]" : o.error()) << "\n";
    return 2;
  }
  const std::string patch = o.positional()[0];
  const std::string folder = o.positional().size() == 2 ? o.positional()[1] : std::string();
  const bool quiet = o.Has("--quiet") || o.Has("-q");

  // The patch's table and the folder's files it names, as they are now.
  std::vector<PatchEntry_t> entries;
  std::string tableError;
  const bool haveTable = ReadPatchTable(patch, entries, &tableError);
  std::vector<Before_t> before;
  for (const PatchEntry_t& e : entries) before.push_back(Look(InFolder(folder, e.path)));

  ProgressLine_c progress(err, quiet || o.Has("--verbose") || o.Has("-v"));
  ApplyWatch_t watch;
  watch.trace = o.Has("--verbose") || o.Has("-v") ? &out : nullptr;
  watch.progress = progress.Enabled() ? &progress : nullptr;
  g_watch = &watch;
  const auto start = std::chrono::steady_clock::now();
  const DWORD rc = rtpatch::ApplyPatch(patch, folder, &Watch);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  g_watch = nullptr;
  progress.Clear();
  if (o.Has("--stats")) {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    out << "seconds " << seconds << "\npeak-rss-kib " << usage.ru_maxrss << "\n";
  }
  if (rc != rtpatch::kOk) {
    // The file the library was at, when the failure is that file's.
    err << "qxauthor apply: " << (watch.file.empty() ? "" : watch.file + ": ") << rtpatch::DescribeResult(rc)
        << " (code " << rc << ")\n";
    if (rc == rtpatch::kContentMismatch || rc == rtpatch::kOldFileMissing || rc == rtpatch::kNewFileExists) {
      const std::string hint = haveTable ? VersionHint(patch, folder, entries) : std::string();
      if (!hint.empty()) err << "qxauthor apply: " << hint << "\n";
    }
    return 1;
  }
  if (!quiet && haveTable) {
    unsigned patched = 0, added = 0, removed = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!Changed(before[i], Look(InFolder(folder, entries[i].path)))) continue;
      patched += entries[i].op == fmt::kOpModify;
      added += entries[i].op == fmt::kOpAdd;
      removed += entries[i].op == fmt::kOpDelete;
    }
    if (patched + added + removed + watch.delayed == 0) {
      out << "already up to date\n";
    } else {
      out << patched << (patched == 1 ? " file" : " files") << " patched, " << added << " added, " << removed
          << " removed";
      if (watch.delayed > 0) out << ", " << watch.delayed << " staged for the launcher (Rename.ini)";
      out << "\n";
    }
  }
  return 0;
}

}  // namespace

extern const Command_t kApplyCommand = {
    "apply", "apply a binary patch to a folder, as the patcher does",
    "usage: qxauthor apply [OPTIONS] PATCH [FOLDER]\n"
    "Applies PATCH to FOLDER (default: the working folder) and says what it did\n"
    "(\"3 files patched, 1 added, 0 removed\", or \"already up to date\" when every file\n"
    "already had its new content). On failure it names the file and the library's\n"
    "result code, and says when the folder is at another version than the patch\n"
    "starts from. Exit status 0 on success, 1 on failure.\n"
    "options:\n"
    "  -v, --verbose   print the library's callbacks (files, completion, delays)\n"
    "  --stats         print the time taken and the peak memory (resident set)\n"
    "  -q, --quiet     print nothing on success, and no progress\n"
    "On a terminal the files done and the time left are shown as the work goes.\n",
    Run};

}  // namespace qx::author
