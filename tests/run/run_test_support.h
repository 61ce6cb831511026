// Support for the tests of whole patch runs: the game in three versions with
// the two signed patch sets between them, patch-server web roots laid out by
// the authoring tools, installations of the game in folders of their own, and
// runs of the built QuorvexPatcher.exe in them.
//
//  - GameVersions_c makes, once per test program, the versions 1.0, 1.1 and
//    1.2 (files and resource database records: compressed, binary-patched
//    and item template records, deletions and additions, a file that sorts
//    after "version.id"), a key pair ("qxauthor keygen"), the sets
//    V1-0-V1-1 and V1-1-V1-2 ("qxauthor patchset", with "cd_image/data/a.dat"
//    staged for the launcher while a program holds it) and a web root with the
//    patch server's folder "patch/" ("qxauthor serverfolder": map and sets).
//  - PatchWebRoot_c is one test's copy of that web root (tests may damage
//    it); ServeWith names a server's port in "patch/patchservers.txt".
//  - GameInstallation_c is an installation at one version in a folder of its
//    own: the game's files and database, the public key, "patchw32.dll",
//    the test launcher as "Quorvex.exe" and "QuorvexPatcher.exe" (a link to
//    the built program, for the launcher's restart), with its per-user data
//    folder beside it. Run starts the built patcher there with a command
//    line, answers and variables, waits, and returns what it showed and
//    logged; Start leaves it running (for a kill). The Differences checks
//    compare it with a version: files byte for byte, database records
//    ("rdbtool verify" and "rdbtool list", then every blob), and stray files
//    in "Patches\".
//
// Installations, web roots and servers of different tests share nothing but
// the versions, so cases may run on threads of their own at once (InParallel);
// one installation is used by one thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patcher/base/install_paths.h"
#include "patcher/resdb/resource_patch_test_support.h"
#include "platform/text.h"
#include "tests/patchset/patchset_test_support.h"
#include "tests/program/program_test_support.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tools/httpd/http_server.h"

namespace qx::test {

namespace fs = std::filesystem;

inline constexpr const char* kTargetVersion = "1.2";
// The two patch sets between the versions: the patch name (the server's
// folder) and the file stem.
struct SetName_t {
  const char* patch;
  const char* stem;
};
inline constexpr SetName_t kSets[] = {{"v1.0-v1.1", "V1-0-V1-1"}, {"v1.1-v1.2", "V1-1-V1-2"}};
inline constexpr const char* kSetExtensions[] = {"RTP", "RES", "CHK", "SIG"};

// What one run of the patcher showed and logged.
struct RunResult_t {
  int exitStatus = -1;  // -1 when it had to be stopped (or was killed)
  std::vector<TranscriptLine_t> transcript;
  std::string log;  // each line without its time prefix, ended by "\n"
  std::string output;

  std::vector<std::string> Texts(const std::string& a_sKind) const {
    std::vector<std::string> texts;
    for (const auto& line : transcript) {
      if (line.kind != a_sKind) continue;
      const std::size_t field = a_sKind == "box" ? 2 : 0;
      texts.push_back(line.fields.size() > field ? line.fields[field] : "");
    }
    return texts;
  }
  std::vector<std::string> Statuses() const { return Texts("status"); }
  std::vector<std::string> Boxes() const { return Texts("box"); }
  std::string LastStatus() const {
    const auto statuses = Statuses();
    return statuses.empty() ? "" : statuses.back();
  }
};

// Runs a command; its exit status and what it wrote to standard output.
inline int Capture(const std::string& a_sCommand, std::string& a_rsOutput) {
  a_rsOutput.clear();
  FILE* pipe = ::popen(a_sCommand.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) a_rsOutput.append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string Quoted(const std::string& a_sText) { return "'" + a_sText + "'"; }

// Runs `fn(i)` for every i below `a_nCount` on threads of their own, all at once.
inline void InParallel(std::size_t a_nCount, const std::function<void(std::size_t)>& a_fn) {
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < a_nCount; ++i) threads.emplace_back(a_fn, i);
  for (std::thread& thread : threads) thread.join();
}

class GameVersions_c {
 public:
  static const GameVersions_c& Get() {
    static const GameVersions_c versions;
    return versions;
  }

  // The game at 1.<minor>: its files (without the installation's own
  // programs and settings) and its resource database.
  static Installation_t Version(int a_nMinor);

  std::string TreeOf(int a_nMinor) const { return m_dir / ("1." + std::to_string(a_nMinor)); }
  std::string SetsFolder() const { return m_dir / "sets"; }
  std::string SetFile(const std::string& a_sName) const { return m_dir / ("sets/" + a_sName); }
  std::string WebRoot() const { return m_dir / "www"; }
  std::string PrivateKey() const { return m_dir / "key.private"; }
  std::string PublicKey() const { return m_dir / "key.public"; }

 private:
  GameVersions_c();
  TempDir m_dir;
};

inline Installation_t GameVersions_c::Version(int a_nMinor) {
  using rtpatch::testing::Binary;
  using rtpatch::testing::Edited;
  const std::string minor = std::to_string(a_nMinor);
  Installation_t game;
  game.files["version.id"] = "1." + minor + "\r\n";
  // The big file grows by new data with every version and changes inside.
  std::string pak = Binary(512 << 10, 11);
  for (int v = 1; v <= a_nMinor; ++v) pak = Edited(pak, 20 + v) + Binary(96 << 10, 30 + v);
  game.files["game.pak"] = pak;
  game.files["cd_image/data/a.dat"] = "a.dat of 1." + minor;
  game.files["cd_image/data/texture.bin"] = a_nMinor == 2 ? Edited(Binary(60000, 5), 7) : Binary(60000, 5);
  if (a_nMinor == 0) game.files["cd_image/data/old.dat"] = "only in 1.0";
  if (a_nMinor >= 1) game.files["cd_image/data/new.dat"] = "since 1.1";
  // Sorts after "version.id": a file patch that stops among its renames
  // leaves the new "version.id" beside this file's old content.
  game.files["zones/zone1.map"] = Binary(20000, 40 + a_nMinor);

  Contents& db = game.database;
  for (std::uint32_t i = 1; i <= 400; ++i)
    db[{1, i}] = "record " + std::to_string(i) + " of 1." + (i % 3 == 0 ? minor : std::string("0"));
  for (std::uint32_t i = 1; i <= 12; ++i) {
    std::string blob = Binary(12000, 100 + i);
    for (int v = 1; v <= a_nMinor; ++v) blob = Edited(blob, 200 + 10 * v + i);
    db[{1000001, i}] = blob;  // binary-patched between versions
  }
  for (std::uint32_t i = 1; i <= 4; ++i)
    db[{1000020, i}] = TemplateRecord(1000020, i, "template " + std::to_string(i) + " of 1." + minor);
  if (a_nMinor == 0) {
    for (std::uint32_t i = 1; i <= 30; ++i) db[{2, i}] = "deleted by 1.1";
  }
  for (std::uint32_t i = 1; i <= 20 * static_cast<std::uint32_t>(a_nMinor); ++i) db[{3, i}] = "added";
  // Records no patch touches make the database the biggest file.
  for (std::uint32_t i = 1; i <= 160; ++i) db[{4, i}] = Binary(8 << 10, 300 + i);
  return game;
}

inline GameVersions_c::GameVersions_c() {
  for (int minor = 0; minor <= 2; ++minor) WriteInstallation(TreeOf(minor), Version(minor));
  const std::string author = QX_BINARY_DIR "/bin/qxauthor";
  std::string out;
  auto run = [&](const std::string& a_sArguments) {
    if (Capture(author + " " + a_sArguments + " 2>&1", out) != 0) {
      ADD_FAILURE() << "qxauthor " << a_sArguments << ":\n" << out;
      std::abort();
    }
  };
  run("keygen --bits 1024 --public " + Quoted(PublicKey()) + " --private " + Quoted(PrivateKey()));
  for (int minor = 0; minor < 2; ++minor)
    run("patchset --quiet --defer cd_image/data/a.dat --key " + Quoted(PrivateKey()) + " " +
        Quoted(TreeOf(minor)) + " " + Quoted(TreeOf(minor + 1)) + " " + Quoted(SetsFolder()));
  run("serverfolder --quiet --sets " + Quoted(SetsFolder()) + " " + Quoted(WebRoot() + "/patch"));
}

// One test's patch-server web root: "patch/map", the sets, and
// "patch/patchservers.txt" naming the server that serves it.
class PatchWebRoot_c {
 public:
  PatchWebRoot_c() { fs::copy(GameVersions_c::Get().WebRoot(), Root(), fs::copy_options::recursive); }
  std::string Root() const { return m_dir / "www"; }
  // A file of set `a_nSet` (0 or 1) on the server.
  std::string SetFile(int a_nSet, const std::string& a_sExtension) const {
    return Root() + "/patch/" + kSets[a_nSet].patch + "/" + kSets[a_nSet].stem + "." + a_sExtension;
  }
  void ServeWith(int a_nPort) const {
    WriteFile(Root() + "/patch/patchservers.txt", "server;0;127.0.0.1:" + std::to_string(a_nPort) + "/patch\r\n");
  }

 private:
  TempDir m_dir;
};

class GameInstallation_c {
 public:
  explicit GameInstallation_c(int a_nMinor = 0) {
    fs::copy(GameVersions_c::Get().TreeOf(a_nMinor), Root(), fs::copy_options::recursive);
    // The launcher makes the per-user data folder of an installation.
    fs::create_directories(UserDataFolder());
    fs::create_directories(Root() + "/cd_image/data/launcher");
    fs::copy_file(GameVersions_c::Get().PublicKey(), Root() + "/cd_image/data/launcher/varnok.pub");
    fs::copy_file(QX_PATCHW32_DLL, Root() + "/patchw32.dll");
    fs::create_symlink(QX_PATCHER_EXE, Root() + "/QuorvexPatcher.exe");
    m_launcher.InstallIn(Root());
  }

  std::string Root() const { return m_dir / "game"; }
  std::string operator/(const std::string& a_sName) const { return Root() + "/" + a_sName; }
  const TestLauncher_c& Launcher() const { return m_launcher; }

  // The dimension's server: the patch server folder of the web root at this port.
  void UseServer(int a_nPort) const {
    WriteFile(*this / "cd_image/data/launcher/DimensionServer.url",
              "http://127.0.0.1:" + std::to_string(a_nPort) + "/patch/\r\n");
  }

  // The variables of a run: the per-user data folder, the launcher's record
  // and the answers.
  std::vector<std::string> Variables(const std::vector<std::string>& a_answers,
                                     std::vector<std::string> a_variables) const {
    std::string answers = "QX_ANSWERS=";
    for (const std::string& answer : a_answers) answers += answer + ",";
    a_variables.push_back(answers);
    a_variables.push_back("XDG_DATA_HOME=" + AppDataFolder());
    a_variables.push_back(m_launcher.RecordVariable());
    return a_variables;
  }
  // Starts the patcher without waiting (Process() then has it).
  bool Start(const std::string& a_sCommandLine, const std::vector<std::string>& a_answers = {},
             const std::vector<std::string>& a_variables = {}) {
    return m_process.Start(a_sCommandLine, Variables(a_answers, a_variables));
  }
  PatcherProcess_c& Process() { return m_process; }
  RunResult_t Result(int a_nExitStatus) const {
    return RunResult_t{a_nExitStatus, ReadTranscript(m_process.Transcript()), LogText(), m_process.OutputText()};
  }
  // Runs the patcher to its end.
  RunResult_t Run(const std::string& a_sCommandLine, const std::vector<std::string>& a_answers = {},
                  const std::vector<std::string>& a_variables = {}) {
    const int status = Start(a_sCommandLine, a_answers, a_variables) ? m_process.Wait() : -1;
    return Result(status);
  }
  // A run as the launcher starts it towards the target version, the backup
  // question answered No.
  RunResult_t RunToTarget(std::vector<std::string> a_answers = {"No"}) {
    return Run(std::string("QuorvexPatcher.exe ") + kTargetVersion, a_answers);
  }

  // The folder that stands for the user's application data (XDG_DATA_HOME).
  std::string AppDataFolder() const { return m_dir / "appdata"; }
  // The per-user data folder the patcher computes for this installation.
  std::string UserDataFolder() const {
    char hash[16];
    std::snprintf(hash, sizeof hash, "%x", HashInstallFolder(m_dir.str()));
    return m_dir / (std::string("appdata/Varnok/Quorvex Online/") + hash + "/game/");
  }
  std::string LogText() const {
    std::string text;
    std::istringstream in(ReadFile(UserDataFolder() + "QuorvexPatcher.err"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() >= 11 && line[0] == '[' && line[9] == ']') line.erase(0, 11);
      text += line + "\n";
    }
    return text;
  }
  std::string Status() const { return ReadFile(*this / "Patches/Status.inf"); }

  // What differs from version 1.<minor>: each file the game's and missing or
  // extra, one line each ("" when byte-identical).
  std::string FileDifferences(int a_nMinor) const {
    rtpatch::testing::Tree expected = rtpatch::testing::Snapshot(GameVersions_c::Get().TreeOf(a_nMinor));
    rtpatch::testing::Tree actual = rtpatch::testing::Snapshot(Root());
    for (auto* tree : {&expected, &actual}) {
      std::erase_if(*tree, [](const auto& a_entry) { return IsInstallationOwn(a_entry.first); });
    }
    std::string differences;
    for (const auto& [path, content] : expected) {
      const auto found = actual.find(path);
      if (found == actual.end()) {
        differences += "missing " + path + "\n";
      } else if (found->second != content) {
        differences += "differs " + path + "\n";
      }
    }
    for (const auto& [path, content] : actual) {
      if (!expected.count(path)) differences += "extra " + path + "\n";
    }
    return differences;
  }
  // What differs from the database of version 1.<minor>: the pair's own
  // check, its record list, then the blobs ("" when they are the same).
  std::string DatabaseDifferences(int a_nMinor) const {
    const std::string rdbtool = QX_BINARY_DIR "/bin/rdbtool";
    const std::string ours = *this / "cd_image/data/db/ResourceDatabase";
    const std::string theirs = GameVersions_c::Get().TreeOf(a_nMinor) + "/cd_image/data/db/ResourceDatabase";
    std::string out, expected;
    if (Capture(rdbtool + " verify " + Quoted(ours) + " 2>&1", out) != 0) return "rdbtool verify:\n" + out;
    if (Capture(rdbtool + " list " + Quoted(ours), out) != 0 ||
        Capture(rdbtool + " list " + Quoted(theirs), expected) != 0)
      return "rdbtool list failed";
    if (out != expected) {
      std::istringstream got(out), wanted(expected);
      std::string line, want;
      int number = 1;
      while (std::getline(got, line) && std::getline(wanted, want) && line == want) ++number;
      return "rdbtool list differs at line " + std::to_string(number) + ": \"" + line + "\" for \"" + want + "\"\n";
    }
    static std::mutex s_engine;  // one engine per process
    std::lock_guard<std::mutex> lock(s_engine);
    return ReadDatabase(ours + ".dat") == GameVersions_c::Version(a_nMinor).database ? "" : "blobs differ";
  }
  // Files in "Patches\" other than an empty resume status.
  std::vector<std::string> StrayPatchFiles() const {
    std::vector<std::string> stray;
    if (!fs::exists(*this / "Patches")) return stray;
    for (const auto& entry : fs::directory_iterator(*this / "Patches")) {
      const std::string name = entry.path().filename().string();
      if (name == "Status.inf" && ReadFile(entry.path()).empty()) continue;
      stray.push_back(name);
    }
    std::sort(stray.begin(), stray.end());
    return stray;
  }
  // Everything that says the installation is exactly version 1.<minor>.
  std::string Differences(int a_nMinor) const {
    std::string text = FileDifferences(a_nMinor) + DatabaseDifferences(a_nMinor);
    for (const std::string& name : StrayPatchFiles()) text += "stray Patches/" + name + "\n";
    return text;
  }

  // Puts files of a set into "Patches\" (all four when none are named).
  void CopySet(int a_nSet, std::vector<std::string> a_extensions = {}) const {
    if (a_extensions.empty()) a_extensions.assign(std::begin(kSetExtensions), std::end(kSetExtensions));
    fs::create_directories(*this / "Patches");
    for (const std::string& extension : a_extensions) {
      const std::string name = kSets[a_nSet].stem + ("." + extension);
      fs::copy_file(GameVersions_c::Get().SetFile(name), *this / ("Patches/" + name),
                    fs::copy_options::overwrite_existing);
    }
  }
  void SetStatus(const std::string& a_sStatus) const { WriteFile(*this / "Patches/Status.inf", a_sStatus); }
  // Gives these files (paths below the root; "database" for the resource
  // database) the content they have in version 1.<minor>.
  void TakeFrom(int a_nMinor, const std::vector<std::string>& a_paths) const {
    for (std::string path : a_paths) {
      std::vector<std::string> files{path};
      if (path == "database")
        files = {"cd_image/data/db/ResourceDatabase.dat", "cd_image/data/db/ResourceDatabase.idx"};
      for (const std::string& file : files)
        fs::copy_file(GameVersions_c::Get().TreeOf(a_nMinor) + "/" + file, *this / file,
                      fs::copy_options::overwrite_existing);
    }
  }

  // Waits until no program runs in the installation any more (the patcher,
  // and what it started: the launcher, which may start the patcher again);
  // false when one still runs after `a_timeout`.
  bool WaitForPrograms(std::chrono::seconds a_timeout = std::chrono::seconds(90)) const {
    const fs::path root = fs::canonical(Root());
    const auto end = std::chrono::steady_clock::now() + a_timeout;
    for (;;) {
      bool running = false;
      for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
        std::error_code ec;
        if (fs::read_symlink(entry.path() / "cwd", ec) == root) running = true;
      }
      if (!running) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

 private:
  // Paths of the installation that no patch touches and the comparison leaves
  // out (the launcher's and the patcher's settings among them).
  static bool IsInstallationOwn(const std::string& a_sPath) {
    for (const char* own : {"Quorvex.exe", "QuorvexPatcher.exe", "patchw32.dll", "PatchesUndo/", "Patches/",
                            "cd_image/data/launcher/", "cd_image/data/patcher/", "cd_image/data/db/ResourceDatabase."}) {
      if (a_sPath.rfind(own, 0) == 0) return true;
    }
    return a_sPath == "Patches" || a_sPath == "PatchesUndo";
  }

  TempDir m_dir;
  TestLauncher_c m_launcher;
  PatcherProcess_c m_process{m_dir / "game"};
};

// What is wrong with a backup folder: a set file missing (except those of
// `a_nPartialSet`, -1 for none) or not the set's own; file names match
// without regard to case (a backup is named after the route's entries).
inline std::string BackupDifferences(const std::string& a_sFolder, int a_nPartialSet) {
  std::string differences;
  for (int set = 0; set < 2; ++set) {
    for (const char* extension : kSetExtensions) {
      const std::string name = kSets[set].stem + std::string(".") + extension;
      std::string kept;
      for (const auto& entry : fs::directory_iterator(a_sFolder)) {
        if (qx::EqualNoCase(entry.path().filename().string(), name)) kept = entry.path().string();
      }
      if (kept.empty() && set == a_nPartialSet) continue;
      if (kept.empty() || ReadFile(kept) != ReadFile(GameVersions_c::Get().SetFile(name)))
        differences += "backup " + name + (kept.empty() ? " missing\n" : " damaged\n");
    }
  }
  return differences;
}

// An installation pointed at a web root of its own, served by a fault
// server of its own (started at once).
class ServedGame_c {
 public:
  explicit ServedGame_c(int a_nMinor = 0) : m_game(a_nMinor) {
    std::string error;
    if (!m_server.Start(0, "127.0.0.1", &error)) ADD_FAILURE() << "the fault server did not start: " << error;
    m_site.ServeWith(m_server.GetPort());
    m_game.UseServer(m_server.GetPort());
  }
  GameInstallation_c& Game() { return m_game; }
  const PatchWebRoot_c& Site() const { return m_site; }
  httpd::HttpServer_c& Server() { return m_server; }
  // The paths the server was asked for with `a_sMethod`.
  std::vector<std::string> Requested(const std::string& a_sMethod) const {
    std::vector<std::string> targets;
    for (const auto& request : m_server.GetRequests()) {
      if (request.method == a_sMethod) targets.push_back(request.target);
    }
    return targets;
  }

 private:
  PatchWebRoot_c m_site;
  httpd::HttpServer_c m_server{m_site.Root()};
  GameInstallation_c m_game;
};

}  // namespace qx::test
