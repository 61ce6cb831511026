// qxauthor patchset: the four files of a patch from one installation to the next.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "patcher/integrity/file_digest.h"
#include "patcher/net/patch_set_format.h"
#include "patcher/resdb/resource_patch_format.h"
#include "platform/fs/path.h"
#include "platform/rtpatch/builder.h"
#include "tools/author/command.h"
#include "tools/author/compression_options.h"
#include "tools/author/keyfile.h"
#include "tools/author/progress.h"
#include "tools/author/resource_patch_builder.h"

namespace qx::author {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kDatabase = "cd_image/data/db/ResourceDatabase.dat";

// Never part of the file patch: the resource database (the .RES updates it),
// leftovers of its conversion, the patches themselves, and the working files
// of a patch run or of the launcher.
const char* const kAlwaysExcluded[] = {
    "cd_image/data/db/ResourceDatabase.dat",     "cd_image/data/db/ResourceDatabase.idx",
    "cd_image/data/db/old_ResourceDatabase.dat", "cd_image/data/db/old_ResourceDatabase.idx",
    "Patches",                                   "tmp.dat",
    "patch.rtp",                                 "Rename.ini",
    "patchertmp",
};

// In use while a patch is applied: staged for the launcher when they cannot be replaced.
const char* const kAlwaysDeferred[] = {"QuorvexPatcher.exe", "patchw32.dll"};

std::string Normalized(std::string path) {
  path = fs::ToSlashes(path);
  while (path.rfind("./", 0) == 0) path.erase(0, 2);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The installed version: the first line of "version.id", without its line end.
bool ReadVersion(const std::string& installation, std::string& version, std::string* error) {
  std::string text;
  if (!ReadTextFile(installation + "/version.id", text, error)) return false;
  version = text.substr(0, text.find_first_of("\r\n"));
  if (version.empty()) {
    *error = installation + "/version.id names no version";
    return false;
  }
  for (char c : version) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      *error = "the version '" + version + "' of " + installation + " holds a blank; a version map cannot name it";
      return false;
    }
  }
  if (version.size() > 31) {
    *error = "the version '" + version + "' of " + installation + " is longer than 31 characters";
    return false;
  }
  return true;
}

bool Excluded(const std::string& relative, const std::vector<std::string>& excluded) {
  for (const std::string& e : excluded) {
    if (fs::NamesEqual(relative, e)) return true;
  }
  return false;
}

// Mirrors the tree at `root` into `mirror` with hard links (copies where no
// link can be made), leaving out the excluded paths (a folder with all in it)
// and the folder `skip` (the mirror's own folder, should it lie inside the tree).
bool MirrorTree(const std::string& root, const std::string& mirror, const std::vector<std::string>& excluded,
                const std::string& skip, std::string* error) {
  std::error_code ec;
  stdfs::create_directories(mirror, ec);
  auto it = stdfs::recursive_directory_iterator(root, ec);
  if (ec) {
    *error = "cannot read " + root + ": " + ec.message();
    return false;
  }
  for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string relative = it->path().lexically_relative(root).generic_string();
    const std::string target = mirror + "/" + relative;
    if (Excluded(relative, excluded)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status(ec);
    if (stdfs::is_directory(status)) {
      if (stdfs::equivalent(it->path(), skip, ec)) {
        it.disable_recursion_pending();
        continue;
      }
      stdfs::create_directories(target, ec);
    } else if (stdfs::is_regular_file(status)) {
      stdfs::create_hard_link(it->path(), target, ec);
      if (ec) {
        ec.clear();
        stdfs::copy_file(it->path(), target, ec);
      }
    } else {
      *error = root + "/" + relative + " is neither a file nor a folder";
      return false;
    }
    if (ec) break;
  }
  if (ec) {
    *error = "cannot mirror " + root + ": " + ec.message();
    return false;
  }
  return true;
}

bool FileDigest(const std::string& path, std::string& digest, std::string* error) {
  unsigned char bytes[kDigestBytes];
  if (!ComputeFileMD5(path.c_str(), bytes)) {
    *error = "cannot read " + path;
    return false;
  }
  digest = DigestText(bytes);
  return true;
}

// A temporary folder below `parent`, removed with everything in it.
class Scratch_c {
 public:
  bool Make(const std::string& parent, std::string* error) {
    std::string pattern = parent + "/.qxauthor-patchset-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      *error = "cannot make a temporary folder in " + parent + ": " + std::strerror(errno);
      return false;
    }
    m_path = pattern;
    return true;
  }
  ~Scratch_c() {
    std::error_code ec;
    if (!m_path.empty()) stdfs::remove_all(m_path, ec);
  }
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

// What "OLD" or "NEW" names: an existing folder.
bool CheckInstallation(const std::string& role, const std::string& path, std::string* error) {
  struct stat st;
  if (::stat(fs::ResolvePath(path).c_str(), &st) != 0) {
    *error = role + " " + path + " does not exist";
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = role + " " + path + " is not a folder (an installation folder is wanted)";
    return false;
  }
  return true;
}

// A relative path inside an installation, for --exclude and --defer.
bool CheckInsidePath(const std::string& option, const std::string& path, std::string* error) {
  const std::string normalized = Normalized(path);
  bool outside = normalized.empty() || normalized[0] == '/' || normalized.find(':') != std::string::npos;
  for (std::size_t at = 0; !outside && at <= normalized.size();) {
    const std::size_t end = std::min(normalized.find('/', at), normalized.size());
    outside = normalized.compare(at, end - at, "..") == 0 && end - at == 2;
    at = end + 1;
  }
  if (outside) {
    *error = option + " " + path + ": a path inside the installation is wanted (relative, without '..')";
    return false;
  }
  return true;
}

// The output folder: an existing folder, or one that can be made. `made` is
// set when it did not exist (and is made now).
bool PrepareOutput(const std::string& path, bool& made, std::string* error) {
  const std::string resolved = fs::ResolvePath(path);
  struct stat st;
  made = false;
  if (::stat(resolved.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      *error = "OUTDIR " + path + " is not a folder";
      return false;
    }
    if (::access(resolved.c_str(), W_OK | X_OK) != 0) {
      *error = "OUTDIR " + path + " cannot be written: " + std::strerror(errno);
      return false;
    }
    return true;
  }
  std::error_code ec;
  stdfs::create_directories(resolved, ec);
  if (ec) {
    *error = "cannot make OUTDIR " + path + ": " + ec.message();
    return false;
  }
  made = true;
  return true;
}

// Moves the finished files from the scratch folder into OUTDIR, each by a
// rename; should one fail, the ones already moved are taken back out, so
// OUTDIR never holds a mixed set.
bool PublishSet(const std::string& scratch, const std::string& outRoot, const std::string& stem, std::string* error) {
  std::vector<std::string> moved;
  for (const char* extension : kPatchExtensions) {
    const std::string name = stem + "." + extension;
    if (::rename((scratch + "/" + name).c_str(), (outRoot + "/" + name).c_str()) != 0) {
      *error = "cannot move " + name + " into " + outRoot + ": " + std::strerror(errno);
      for (const std::string& done : moved) ::unlink((outRoot + "/" + done).c_str());
      return false;
    }
    moved.push_back(name);
  }
  return true;
}

struct PatchsetJob_t {
  std::string oldInstall, newInstall, outDir;
  CryptoPP::RSA::PrivateKey key;
  std::vector<std::string> excluded;
  rtpatch::BuildOptions_t fileOptions;
  ResourcePatchOptions_t resOptions;
  std::string fromVersion, toVersion, oldDatabase, newDatabase;
  bool quiet = false;
};

// Every input, before any work: the key, the two installations, their
// versions and databases, the paths of the options.
bool CheckInputs(const Options_c& o, PatchsetJob_t& job, std::string* error) {
  if (!LoadPrivateKey(o.Get("--key"), "patchset", job.key, error)) return false;
  if (!CheckInstallation("OLD", job.oldInstall, error) || !CheckInstallation("NEW", job.newInstall, error)) return false;
  if (!ReadVersion(job.oldInstall, job.fromVersion, error) || !ReadVersion(job.newInstall, job.toVersion, error))
    return false;
  if (fs::NamesEqual(job.fromVersion, job.toVersion)) {
    *error = "OLD and NEW both hold version " + job.fromVersion;
    return false;
  }
  for (const char* option : {"--exclude", "--defer"}) {
    for (const std::string& path : o.GetAll(option)) {
      if (!CheckInsidePath(option, path, error)) return false;
    }
  }
  // A database missing from OLD counts as empty; one missing from NEW only
  // when OLD has none either.
  auto database = [](const std::string& installation) {
    std::error_code ec;
    const std::string path = fs::ResolvePath(installation + "/" + kDatabase);
    return stdfs::exists(path, ec) ? path : std::string();
  };
  job.oldDatabase = database(job.oldInstall);
  job.newDatabase = database(job.newInstall);
  if (job.newDatabase.empty() && !job.oldDatabase.empty()) {
    *error = job.newInstall + " has no " + kDatabase + " but " + job.oldInstall + " has one";
    return false;
  }
  return true;
}

// Makes the four files in `scratch` (which may lie inside the installations;
// mirrors leave it out).
bool BuildSet(PatchsetJob_t& job, const std::string& scratch, const std::string& stem, std::ostream& out,
              std::ostream& err, std::string* error) {
  ProgressLine_c progress(err, job.quiet);
  if (progress.Enabled()) {
    job.fileOptions.progress = FilePatchProgress(progress, stem + ".RTP");
    job.resOptions.progress = [&progress, label = stem + ".RES"](const ResourcePatchProgress_t& p) {
      progress.Show(label, std::to_string(p.records) + " records", p.bytesDone, p.bytesTotal);
    };
  }
  auto setFile = [&](const char* extension) { return scratch + "/" + stem + "." + extension; };
  const std::string name = PatchName(job.fromVersion, job.toVersion);

  // The file patch, of the two trees without what it must not touch.
  if (!MirrorTree(fs::ResolvePath(job.oldInstall), scratch + "/old", job.excluded, scratch, error) ||
      !MirrorTree(fs::ResolvePath(job.newInstall), scratch + "/new", job.excluded, scratch, error))
    return false;
  rtpatch::BuildStats_t stats;
  const bool built =
      rtpatch::BuildFolderPatch(scratch + "/old", scratch + "/new", setFile("RTP"), job.fileOptions, &stats, error);
  progress.Clear();
  if (!built) return false;
  if (!job.quiet) {
    out << stem << ".RTP: " << stats.added << " added, " << stats.modified << " modified, " << stats.deleted
        << " deleted, " << stats.unchanged << " unchanged\n";
  }

  // The resource patch.
  ResourcePatchStats_t resStats;
  const bool resBuilt =
      BuildResourcePatch(job.oldDatabase, job.newDatabase, setFile("RES"), job.resOptions, &resStats, error);
  progress.Clear();
  if (!resBuilt) return false;
  if (!job.quiet) {
    out << stem << ".RES: " << resStats.deletes << " deleted, " << resStats.compressed << " compressed, "
        << resStats.binaryPatches << " binary patches, " << resStats.templates << " item templates, "
        << resStats.unchanged << " unchanged\n";
  }

  // The checksum list of the set and its signature.
  std::string rtpDigest, resDigest, signature;
  if (!FileDigest(setFile("RTP"), rtpDigest, error) || !FileDigest(setFile("RES"), resDigest, error)) return false;
  const std::string list = "# checksums of " + name + "\r\n" + stem + ".RTP:" + rtpDigest + "\r\n" + stem +
                           ".RES:" + resDigest + "\r\n";
  return WriteTextFile(setFile("CHK"), list, false, /*overwrite=*/true, error) &&
         SignFile(job.key, setFile("CHK"), signature, error) &&
         WriteTextFile(setFile("SIG"), signature + "\n", false, /*overwrite=*/true, error);
}

int Run(const Args& args, std::ostream& out, std::ostream& err) {
  Options_c o(args, {"--key", "--exclude", "--defer", "--format", kLevelOption, kZstdOption, "--threads",
                     "--segment-size"},
              {"--quiet", "-q"});
  PatchsetJob_t job;
  job.resOptions.version = static_cast<std::uint32_t>(o.GetNumber("--format", ResourcePatchFormat::kVersionCurrent,
                                                                  ResourcePatchFormat::kVersionCompressedOnly,
                                                                  ResourcePatchFormat::kVersionCurrent));
  std::string compressionError;
  if (!ReadCompression(o, job.fileOptions, &compressionError)) {
    err << "qxauthor patchset: " << compressionError << "\n";
    return 2;
  }
  job.fileOptions.threads = static_cast<int>(o.GetNumber("--threads", job.fileOptions.threads, 1, 64));
  job.fileOptions.segmentSize = static_cast<std::uint64_t>(
      o.GetNumber("--segment-size", static_cast<long long>(job.fileOptions.segmentSize), 4096, 32ll << 20));
  if (!o.ok() || o.positional().size() != 3 || !o.Has("--key")) {
    err << "qxauthor patchset: " << (o.ok() ? "wants --key PRIVATE OLD NEW OUTDIR" : o.error()) << "\n";
    return 2;
  }
  // Records' binary patches are compressed as the file patch is.
  job.resOptions.blobPatch = job.fileOptions;
  job.resOptions.blobPatch.threads = 1;
  job.resOptions.blobPatch.deferred.clear();
  job.oldInstall = o.positional()[0];
  job.newInstall = o.positional()[1];
  job.outDir = o.positional()[2];
  job.quiet = o.Has("--quiet") || o.Has("-q");
  job.excluded.assign(std::begin(kAlwaysExcluded), std::end(kAlwaysExcluded));
  for (const std::string& e : o.GetAll("--exclude")) job.excluded.push_back(Normalized(e));
  job.fileOptions.deferred.assign(std::begin(kAlwaysDeferred), std::end(kAlwaysDeferred));
  for (const std::string& d : o.GetAll("--defer")) job.fileOptions.deferred.push_back(Normalized(d));

  std::string error;
  auto fail = [&](const std::string& message) {
    err << "qxauthor patchset: " << message << "\n";
    return 1;
  };
  if (!CheckInputs(o, job, &error)) return fail(error);

  // The set is made in a scratch folder inside OUTDIR and moved into place
  // once all four files are there: a failed run leaves no partial set.
  bool madeOutDir = false;
  if (!PrepareOutput(job.outDir, madeOutDir, &error)) return fail(error);
  const std::string outRoot = fs::ResolvePath(job.outDir);
  const std::string stem = PatchStem(PatchName(job.fromVersion, job.toVersion));
  bool ok;
  {
    Scratch_c scratch;
    ok = scratch.Make(outRoot, &error) && BuildSet(job, scratch.path(), stem, out, err, &error) &&
         PublishSet(scratch.path(), outRoot, stem, &error);
  }
  if (!ok) {
    if (madeOutDir) ::rmdir(outRoot.c_str());  // only when nothing else came into it
    return fail(error);
  }
  if (!job.quiet) out << "patch " << PatchName(job.fromVersion, job.toVersion) << ": " << job.outDir << "/" << stem
                      << ".RTP, .RES, .CHK, .SIG\n";
  return 0;
}

}  // namespace

extern const Command_t kPatchsetCommand = {
    "patchset", "make the four files of a patch from two installations",
    "usage: qxauthor patchset [OPTIONS] --key PRIVATE OLD NEW OUTDIR\n"
    "Makes the patch set that updates installation OLD to installation NEW, in OUTDIR:\n"
    "  STEM.RTP  the file patch of the two trees\n"
    "  STEM.RES  the resource patch of their cd_image/data/db/ResourceDatabase\n"
    "  STEM.CHK  the checksum list of STEM.RTP and STEM.RES (MD5, names relative to Patches\\)\n"
    "  STEM.SIG  the signature of STEM.CHK made with PRIVATE ('qxauthor keygen')\n"
    "The patch name is v<old>-v<new> from the first lines of OLD/version.id and\n"
    "NEW/version.id; STEM is the name with '.' made '-', in capitals (v15.1-v15.2: V15-1-V15-2).\n"
    "The file patch leaves out the resource database, Patches/, patchertmp/, tmp.dat,\n"
    "patch.rtp and Rename.ini; QuorvexPatcher.exe and patchw32.dll are deferred (staged\n"
    "for the launcher when they are busy). A database missing from OLD counts as empty.\n"
    "options:\n"
    "  --key PRIVATE      private key that signs the checksum list (required)\n"
    "  --exclude PATH     also leave PATH (a file, or a folder with all in it) out of the\n"
    "                     file patch; relative, '/' or '\\', any letter case (repeatable)\n"
    "  --defer PATH       also mark PATH deferred in the file patch (repeatable)\n"
    "  --format N         resource patch format: 988534 (compressed entries only),\n"
    "                     988535 or 988536 (binary patches for the types 1000001, 1000009,\n"
    "                     1000010, 1000026); default 988536\n"
    QX_AUTHOR_COMPRESSION_HELP
    "  --threads N        files compressed at once (default 2)\n"
    "  --segment-size N   new bytes per segment of the file patch (default 33554432)\n"
    "  -q, --quiet        print nothing on success, and no progress\n"
    "On a terminal the files, records and bytes done and the time left are shown as the\n"
    "work goes.\n"
    "Every input (the key, the installations, their versions and databases) is checked\n"
    "before any work; the four files are made under temporary names and put in place\n"
    "together, so a failed run leaves no partial set in OUTDIR.\n",
    Run};

}  // namespace qx::author
