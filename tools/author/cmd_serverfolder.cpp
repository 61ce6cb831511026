// qxauthor serverfolder: lays out a patch server's folder.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <system_error>

#include "patcher/net/patch_set_format.h"
#include "platform/fs/path.h"
#include "tools/author/command.h"
#include "tools/author/keyfile.h"
#include "tools/author/patch_names.h"
#include "tools/author/set_files.h"

namespace qx::author {

namespace {

namespace stdfs = std::filesystem;

// Each byte goes through tolower as an unsigned char, which keeps bytes above 127 valid input. The
// result makes map lines compare without regard to case.
std::string Folded(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An order in which each patch follows the patches that lead to its from-version
// (as the patcher's single pass over the map needs it); ties by name.
std::vector<Patch_t> ChainOrder(std::vector<Patch_t> patches) {
  // The patches are sorted by name first, so each pass below meets them in name order, and so does
  // the fallback for a cycle.
  std::sort(patches.begin(), patches.end(), [](const Patch_t& a, const Patch_t& b) { return a.name < b.name; });
  std::vector<Patch_t> ordered;
  std::vector<bool> placed(patches.size(), false);
  // Each pass places every unplaced patch that no other unplaced patch leads into. Example:
  // "v1-v2" (v1 to v2) and "v2-v3" (v2 to v3). In the first pass v1-v2 is placed, and then v2-v3
  // no longer waits on it, so it is placed in the same pass.
  while (ordered.size() < patches.size()) {
    bool progress = false;
    for (std::size_t i = 0; i < patches.size(); ++i) {
      if (placed[i]) continue;
      const bool waits = std::any_of(patches.begin(), patches.end(), [&](const Patch_t& p) {
        // p refers to an element of patches, so its index is recovered from its address.
        const std::size_t j = static_cast<std::size_t>(&p - patches.data());
        return !placed[j] && j != i && fs::NamesEqual(p.to, patches[i].from);
      });
      if (waits) continue;
      placed[i] = true;
      ordered.push_back(patches[i]);
      progress = true;
    }
    // No patch could be placed in a whole pass, so the unplaced patches lead into each other.
    if (!progress) {  // a cycle: the rest in name order
      for (std::size_t i = 0; i < patches.size(); ++i) {
        if (!placed[i]) ordered.push_back(patches[i]);
      }
      break;
    }
  }
  return ordered;
}

// The whole source is read into memory and gzip-compressed at level 9 into target.part, which is
// renamed to target only when every write and the close succeed. On any failure the part file is
// removed and target is left untouched.
bool GzipFile(const std::string& source, const std::string& target, std::string* error) {
  std::string content;
  if (!ReadTextFile(source, content, error)) return false;
  const std::string part = target + ".part";
  gzFile gz = gzopen(part.c_str(), "wb9");
  if (!gz) {
    *error = "cannot create " + part;
    return false;
  }
  bool ok = true;
  for (std::size_t done = 0; ok && done < content.size();) {
    // Writes go in chunks of at most 1 MiB, because gzwrite takes an unsigned length and reports
    // the count written as an int.
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(content.size() - done, 1 << 20));
    ok = gzwrite(gz, content.data() + done, chunk) == static_cast<int>(chunk);
    done += chunk;
  }
  // gzclose is evaluated before ok, so the handle is closed even after a failed write.
  ok = gzclose(gz) == Z_OK && ok;
  std::error_code ec;
  if (ok) stdfs::rename(part, target, ec);
  if (!ok || ec) {
    stdfs::remove(part, ec);
    *error = "cannot write " + target;
    return false;
  }
  return true;
}

// Accepts exactly one path component: it must be non-empty, must not be "." or "..", and must
// contain no slash or backslash.
bool ValidName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// "HOST:PORT" followed by a folder ("/..." or nothing), as the patcher reads a
// server address: `colon` is where the port begins, less one.
bool CheckAddress(std::string_view text, std::size_t colon, const std::string& what, std::string* error) {
  // Example: "host:8080/x" with colon 4 gives host "host", port "8080" and folder "/x". The port
  // is the run of digits after the colon, and whatever follows that run is the folder.
  const std::string_view host = text.substr(0, colon);
  std::size_t digits = colon + 1;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  const std::string_view port = text.substr(colon + 1, digits - colon - 1);
  const std::string_view folder = text.substr(digits);
  if (host.empty() || host.find_first_of(" \t;") != std::string_view::npos) {
    *error = what + ": '" + std::string(host) + "' is not a host name or address";
  } else if (port.empty()) {
    *error = what + ": no port number after '" + std::string(host) + ":'";
  } else if (port.size() > 5 || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
    *error = what + ": port " + std::string(port) + " is not a port number (1 to 65535)";
  } else if (!folder.empty() && folder[0] != '/') {
    *error = what + ": '" + std::string(folder) + "' after the port is not a folder beginning with '/'";
  } else {
    return true;
  }
  return false;
}

// A line of patchservers.txt from [NAME;GROUP;]HOST:PORT[FOLDER] (the n-th).
bool ServerLine(std::string line, int n, std::string& out, std::string* error) {
  const std::string given = line;
  // With fewer than two ';' the name and group are taken as omitted. Example: "host:7000" as the
  // second --server becomes "patchserver2;0;host:7000", while "a;h:1" becomes
  // "patchserver1;0;a;h:1", whose address field "a" then fails for lack of a ':'.
  if (std::count(line.begin(), line.end(), ';') < 2) line = "patchserver" + std::to_string(n) + ";0;" + line;
  const std::string what = "--server '" + given + "'";
  const std::size_t nameEnd = line.find(';');
  const std::size_t groupEnd = line.find(';', nameEnd + 1);
  const std::string group = line.substr(nameEnd + 1, groupEnd - nameEnd - 1);
  // The address field runs from after the group up to the next ';' or the end of the line.
  const std::string field = line.substr(groupEnd + 1, line.find(';', groupEnd + 1) - groupEnd - 1);
  if (line.find_first_of("\r\n") != std::string::npos) {
    *error = what + " holds a line break";
    return false;
  }
  if (nameEnd == 0) {
    *error = what + ": the server has no name";
    return false;
  }
  // The group must be exactly one digit, so "10" is refused.
  if (group.size() != 1 || !std::isdigit(static_cast<unsigned char>(group[0]))) {
    *error = what + ": the group '" + group + "' is not a number from 0 to 9";
    return false;
  }
  // The last ':' in the field is taken as the start of the port.
  const std::size_t colon = field.rfind(':');
  if (colon == std::string::npos) {
    *error = what + " is not [NAME;GROUP;]HOST:PORT[FOLDER]: no ':' before a port";
    return false;
  }
  if (!CheckAddress(field, colon, what, error)) return false;
  out = line;
  return true;
}

// A line of DimensionServer.url: [http://]HOST:PORT[/FOLDER].
bool CheckDimensionLine(const std::string& line, std::string* error) {
  const std::string what = "--dimension '" + line + "'";
  std::string_view rest = line;
  if (Folded(line).rfind("http://", 0) == 0) rest.remove_prefix(7);
  const std::size_t colon = rest.find(':');
  if (line.find_first_of("\r\n") != std::string::npos || colon == std::string_view::npos) {
    *error = what + " is not [http://]HOST:PORT[/FOLDER]";
    return false;
  }
  return CheckAddress(rest, colon, what, error);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(fs::ResolvePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the command will do, worked out and checked before anything is written.
struct Plan_t {
  // The patches are kept in map order, which is the order of the --patch options or else
  // ChainOrder's order.
  std::vector<Patch_t> patches;
  // Files of the site (relative path) and where each comes from.
  std::vector<std::pair<std::string, std::string>> copies;
  // Pairs of (site-relative path ending in .gz, source file), which are compressed into the
  // staging folder.
  std::vector<std::pair<std::string, std::string>> gzipped;
  std::string map;            // the whole new map ("" with writeMap false)
  bool writeMap = false;
  std::string serverList;     // patchservers.txt ("" with no --server)
  std::string dimensionFile;  // path of DimensionServer.url ("" with no --installation)
  // Each --dimension line is followed by CRLF, and the result is written to dimensionFile after
  // the site is committed.
  std::string dimensionLines;
};

// Every input is checked and every output worked out here, and nothing is written. Run calls this
// before it makes the staging folder, so a bad input leaves no trace on disk.
bool MakePlan(const Options_c& o, const std::string& site, Plan_t& plan, std::string* error) {
  for (const std::string& folder : o.GetAll("--sets")) {
    if (!IsFolder(folder)) {
      *error = "--sets " + folder + " is not a folder";
      return false;
    }
  }
  SetFiles sets;
  if (!FindSets(o.GetAll("--sets"), sets, error)) return false;
  // Given --patch names keep their order. Otherwise a patch is derived from each set's stem and
  // the list is chain-ordered.
  if (o.Has("--patch")) {
    for (const std::string& name : o.GetAll("--patch")) {
      Patch_t patch;
      if (!SplitPatchName(name, patch, error)) return false;
      plan.patches.push_back(patch);
    }
  } else {
    for (const auto& [stem, files] : sets) {
      Patch_t patch;
      if (!NameFromStem(stem, patch, error)) return false;
      plan.patches.push_back(patch);
    }
    plan.patches = ChainOrder(plan.patches);
  }
  for (const Patch_t& patch : plan.patches) {
    const std::string stem = PatchStem(patch.name);
    auto found = sets.find(stem);
    if (found == sets.end()) {
      // Without --sets, a --patch only adds its map line and no files are copied.
      if (!o.Has("--sets")) continue;  // a map entry only
      *error = "no patch set " + stem + " in the --sets folders";
      return false;
    }
    for (const char* extension : kPatchExtensions) {
      auto file = found->second.find(extension);
      if (file == found->second.end()) {
        *error = "patch set " + stem + " has no " + stem + "." + extension + (std::string(extension) == "SIG"
                     ? " (unsigned: was 'qxauthor patchset' stopped?)" : "");
        return false;
      }
      // Readability is checked now, so an unreadable set fails before any staging folder exists.
      if (::access(file->second.c_str(), R_OK) != 0) {
        *error = "cannot read " + file->second + ": " + std::strerror(errno);
        return false;
      }
      plan.copies.emplace_back(patch.name + "/" + stem + "." + extension, file->second);
    }
  }

  // The map: lines already there are kept, new ones appended.
  std::error_code ec;
  // The map is rewritten when there are patches to add, or when there is no map yet, in which case
  // a new site gets an empty map.
  const bool hasMap = stdfs::exists(site + "/map", ec);
  if (!plan.patches.empty() || !hasMap) {
    plan.writeMap = true;
    if (hasMap && !ReadTextFile(site + "/map", plan.map, error)) return false;
    // A trailing newline is added first, so that an appended line never joins the last existing
    // line.
    if (!plan.map.empty() && plan.map.back() != '\n') plan.map += "\n";
    std::set<std::string> lines;
    for (std::size_t at = 0; at < plan.map.size();) {
      // plan.map ends in '\n' whenever it is non-empty, so find always succeeds here and at moves
      // past each line.
      std::size_t end = plan.map.find('\n', at);
      std::string line = plan.map.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.insert(Folded(line));
      at = end + 1;
    }
    for (const Patch_t& patch : plan.patches) {
      const std::string line = patch.from + " " + patch.to;
      // Duplicates are compared case-folded with CR stripped. Example: an existing "V1 V2\r" line
      // stops "v1 v2" from being appended again.
      if (lines.insert(Folded(line)).second) plan.map += line + "\n";
    }
  }

  // Maintenance files.
  const std::string version = o.Get("--maintenance-version");
  // The version becomes a folder name, so it must be a single path component.
  if (o.Has("--maintain") && !ValidName(version)) {
    *error = "'" + version + "' cannot name a maintenance folder";
    return false;
  }
  for (const std::string& spec : o.GetAll("--maintain")) {
    // "NAME=FILE" is split at the first '='. Without a '=', the name is the file name part of
    // FILE.
    const std::size_t eq = spec.find('=');
    const std::string file = eq == std::string::npos ? spec : spec.substr(eq + 1);
    const std::string name = eq == std::string::npos ? std::string(fs::FileNamePart(spec)) : spec.substr(0, eq);
    if (!ValidName(name)) {
      *error = "'" + name + "' cannot name a maintenance file";
      return false;
    }
    struct stat st;
    // The file must exist, must be a regular file, and must be readable.
    if (::stat(fs::ResolvePath(file).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(fs::ResolvePath(file).c_str(), R_OK) != 0) {
      *error = "--maintain " + file + " is not a readable file";
      return false;
    }
    plan.gzipped.emplace_back("Maintenance/" + version + "/" + name + ".gz", file);
  }

  // The dimension's server list, and where an installation finds it.
  int n = 0;
  // n counts the --server options from 1 in the order given, which numbers the default names.
  for (const std::string& given : o.GetAll("--server")) {
    std::string line;
    if (!ServerLine(given, ++n, line, error)) return false;
    // The lines of patchservers.txt end in CRLF.
    plan.serverList += line + "\r\n";
  }
  if (o.Has("--installation")) {
    if (!IsFolder(o.Get("--installation"))) {
      *error = "--installation " + o.Get("--installation") + " is not a folder";
      return false;
    }
    for (const std::string& line : o.GetAll("--dimension")) {
      if (!CheckDimensionLine(line, error)) return false;
      plan.dimensionLines += line + "\r\n";
    }
    // The path is resolved here, while DimensionServer.url is written directly and not staged.
    plan.dimensionFile = fs::ResolvePath(o.Get("--installation") + "/cd_image/data/launcher") + "/DimensionServer.url";
  }
  return true;
}

// The new files of the site are written below a staging folder (inside the
// site when it exists, else beside it) and then put in place: a new site by
// renaming the whole folder, an existing one file by file, the patch sets
// first and the map last, so that no map line ever names a set that is not
// there. A failure before that leaves the site as it was.
class Staging_c {
 public:
  // The staging folder is removed unless Commit cleared m_path after renaming it into place as the
  // new site. For an existing site, this removes what is left after the files were moved out.
  ~Staging_c() {
    std::error_code ec;
    if (!m_path.empty()) stdfs::remove_all(m_path, ec);
  }
  // The staging folder is made inside the site when the site exists, and beside it in the parent
  // otherwise, named ".<site name>.qxauthor-XXXXXX". Something at the site path that is not a
  // folder is refused.
  bool Make(const std::string& site, std::string* error) {
    m_site = site;
    m_siteExists = IsFolder(site);
    std::error_code ec;
    const stdfs::path sitePath(site);
    const std::string parent = m_siteExists ? site : sitePath.parent_path().string();
    if (!m_siteExists) {
      struct stat st;
      if (::lstat(site.c_str(), &st) == 0) {
        *error = "SITE " + site + " is not a folder";
        return false;
      }
      // Missing parent folders are made, so the new site may be nested below folders that do not
      // exist yet.
      stdfs::create_directories(parent, ec);
      if (ec) {
        *error = "cannot make " + parent + ": " + ec.message();
        return false;
      }
    }
    // pattern.data() is writable and null-terminated, and mkdtemp replaces the X's in place, which
    // is why pattern then becomes the path.
    std::string pattern = parent + "/." + sitePath.filename().string() + ".qxauthor-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
      *error = "cannot make a temporary folder in " + parent + ": " + std::strerror(errno);
      return false;
    }
    m_path = pattern;
    return true;
  }
  // The staged path of a site file, its folder made.
  std::string File(const std::string& relative) {
    std::error_code ec;
    const std::string path = m_path + "/" + relative;
    stdfs::create_directories(stdfs::path(path).parent_path(), ec);
    m_files.push_back(relative);
    return path;
  }
  bool Commit(std::string* error) {
    if (!m_siteExists) {
      // mkdtemp makes the folder with mode 0700. It is opened to 0755 and then renamed to the site
      // in one step.
      if (::chmod(m_path.c_str(), 0755) != 0 || ::rename(m_path.c_str(), m_site.c_str()) != 0) {
        *error = "cannot move the new site into place as " + m_site + ": " + std::strerror(errno);
        return false;
      }
      m_path.clear();
      return true;
    }
    // Files move one at a time in recorded order. A failed rename stops the loop, and the files
    // moved before it stay in the site.
    for (const std::string& relative : m_files) {
      std::error_code ec;
      const std::string target = m_site + "/" + relative;
      stdfs::create_directories(stdfs::path(target).parent_path(), ec);
      if (ec || ::rename((m_path + "/" + relative).c_str(), target.c_str()) != 0) {
        *error = "cannot put " + relative + " into " + m_site + ": " + (ec ? ec.message() : std::strerror(errno));
        return false;
      }
    }
    return true;
  }

 private:
  // m_path is empty until Make succeeds, and again after a new site is committed.
  std::string m_site, m_path;
  bool m_siteExists = false;
  std::vector<std::string> m_files;  // in the order they are put in place
};

// Exit status 2 means a usage error, 1 means a failed check or write, and 0 means success.
int Run(const Args& args, std::ostream& out, std::ostream& err) {
  Options_c o(args,
              {"--sets", "--patch", "--maintenance-version", "--maintain", "--server", "--installation", "--dimension"},
              {"--quiet", "-q"});
  if (!o.ok() || o.positional().size() != 1) {
    err << "qxauthor serverfolder: " << (o.ok() ? "wants SITE" : o.error()) << "\n";
    return 2;
  }
  // --maintain and --maintenance-version must appear together or not at all, and so must
  // --dimension and --installation.
  if (o.Has("--maintain") != o.Has("--maintenance-version") || o.Has("--dimension") != o.Has("--installation")) {
    err << "qxauthor serverfolder: --maintain goes with --maintenance-version, --dimension with --installation\n";
    return 2;
  }
  std::string error;
  auto fail = [&](const std::string& message) {
    err << "qxauthor serverfolder: " << message << "\n";
    return 1;
  };
  // The site path is made absolute and normalized, and trailing slashes are dropped except for a
  // lone "/". This way Make's filename() and parent_path() see the site folder itself. Example:
  // "out/" becomes "<cwd>/out".
  std::string site = stdfs::absolute(fs::ResolvePath(o.positional()[0])).lexically_normal().string();
  while (site.size() > 1 && site.back() == '/') site.pop_back();
  Plan_t plan;
  if (!MakePlan(o, site, plan, &error)) return fail(error);

  Staging_c staging;
  if (!staging.Make(site, &error)) return fail(error);
  for (const auto& [relative, source] : plan.copies) {
    std::error_code ec;
    // staging.File is called in this order: the patch set copies, then the maintenance files, then
    // patchservers.txt, then the map. That call order is the order in which Commit moves the
    // files.
    stdfs::copy_file(source, staging.File(relative), ec);
    if (ec) return fail("cannot copy " + source + ": " + ec.message());
  }
  for (const auto& [relative, source] : plan.gzipped) {
    if (!GzipFile(source, staging.File(relative), &error)) return fail(error);
  }
  if (o.Has("--server") && !WriteTextFile(staging.File("patchservers.txt"), plan.serverList, false, true, &error))
    return fail(error);
  // The map is staged last, so it is moved into place last. No map line names a set that has not
  // yet been moved into the site.
  if (plan.writeMap && !WriteTextFile(staging.File("map"), plan.map, false, true, &error)) return fail(error);
  if (!staging.Commit(&error)) return fail(error);
  // DimensionServer.url is written only after the site is committed, and it lives outside the
  // site.
  if (!plan.dimensionFile.empty()) {
    std::error_code ec;
    stdfs::create_directories(stdfs::path(plan.dimensionFile).parent_path(), ec);
    if (!WriteTextFile(plan.dimensionFile, plan.dimensionLines, false, true, &error)) return fail(error);
  }

  // The counts are those of the plan: the patches added or named this run, and the number of
  // --maintain options.
  if (!o.Has("--quiet") && !o.Has("-q")) {
    out << o.positional()[0] << ": " << plan.patches.size() << " patches in the map";
    if (o.Has("--maintain")) out << ", " << o.GetAll("--maintain").size() << " maintenance files";
    out << "\n";
  }
  return 0;
}

}  // namespace

// This entry sits in the table that RunAuthor searches by name; it holds the name, a summary, the
// help text and Run.
extern const Command_t kServerfolderCommand = {
    "serverfolder", "lay out a patch server's folder (map, patch sets, maintenance files)",
    "usage: qxauthor serverfolder [OPTIONS] SITE\n"
    "Lays out the folder SITE of a patch server (created when missing):\n"
    "  SITE/map                                  one line \"<from> <to>\" per patch\n"
    "  SITE/<patch name>/<STEM>.RTP|RES|CHK|SIG  the four files of each patch\n"
    "  SITE/Maintenance/<version>/<name>.gz      maintenance files\n"
    "  SITE/patchservers.txt                     the dimension's list of patch servers\n"
    "Lines already in SITE/map are kept; new ones are appended. Running the command\n"
    "again adds to the folder.\n"
    "options:\n"
    "  --sets DIR               a folder holding patch sets as 'qxauthor patchset' writes\n"
    "                           them (repeatable)\n"
    "  --patch NAME             a patch v<from>-v<to>, in map order (repeatable); its set is\n"
    "                           taken from the --sets folders (without --sets: map only).\n"
    "                           Without --patch every set found is published, its name read\n"
    "                           from its stem ('-' inside a version read as '.'), each after\n"
    "                           the patch that leads to its from-version\n"
    "  --maintenance-version V  the version folder of the --maintain files\n"
    "  --maintain [NAME=]FILE   FILE gzip-compressed as Maintenance/V/NAME.gz; NAME (a file\n"
    "                           name or a checksum key) defaults to FILE's name (repeatable)\n"
    "  --server LINE            a line of patchservers.txt: [NAME;GROUP;]HOST:PORT[FOLDER];\n"
    "                           NAME defaults to patchserver<n>, GROUP to 0 (repeatable)\n"
    "  --installation DIR       write DIR/cd_image/data/launcher/DimensionServer.url ...\n"
    "  --dimension LINE         ... with this line, e.g. http://host:port/folder/ (repeatable)\n"
    "  -q, --quiet              print nothing on success\n"
    "Every input is checked before anything is written (sets complete and readable,\n"
    "maintenance files readable, server addresses with a port from 1 to 65535); the new\n"
    "files are put in place only once all of them are made, the map last, so a failed\n"
    "run leaves SITE as it was.\n",
    Run};

}  // namespace qx::author
