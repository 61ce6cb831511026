// Quorvex.exe for tests and demonstrations: a stand-in for the game's
// launcher, which is not part of this system. It does what the patcher
// expects of the launcher, on request, and records how it was started.
//
// Environment (each optional):
//   QX_LAUNCHER_RECORD   a file that gets one line per start: the working
//                        folder, a tab, the command line as it was given
//   QX_LAUNCHER_RENAME   non-empty: finish the renames "Rename.ini" lists
//                        ("[Rename]" lines "staged=target", relative to the
//                        working folder), then delete "Rename.ini"
//   QX_LAUNCHER_STAGE    a program to stage as the next patcher: copied to the
//                        per-user data folder's "patchertmp/QuorvexPatcher.exe"
//   QX_LAUNCHER_RESTART  non-empty: when started as "<target> /Automation
//                        [/BackupPath <folder>]", start the patcher again as
//                        "QuorvexPatcher.exe <target> 1 [<folder>]"
// Exit status: 0, or 1 when a requested step failed (the step's files stay
// as they were; a message on standard error says what failed).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "patcher/base/install_paths.h"
#include "platform/fs/file_ops.h"
#include "platform/fs/handle.h"
#include "platform/fs/path.h"
#include "platform/os/command_line.h"
#include "platform/os/process.h"

namespace {

namespace fs = std::filesystem;

const char* const kHelp =
    "usage: Quorvex.exe [ARGUMENTS...]\n"
    "A stand-in for the game's launcher, for tests and demonstrations of the patcher.\n"
    "It is not the game's launcher: it starts no game. It records how it was started\n"
    "and, when asked through its environment, does the launcher's part of patching:\n"
    "  QX_LAUNCHER_RECORD=FILE   append \"<working folder>\\t<command line>\" to FILE\n"
    "  QX_LAUNCHER_RENAME=1      finish the renames listed in Rename.ini, then delete it\n"
    "  QX_LAUNCHER_STAGE=FILE    stage FILE as the per-user patchertmp/QuorvexPatcher.exe\n"
    "  QX_LAUNCHER_RESTART=1     after \"<target> /Automation [/BackupPath <folder>]\",\n"
    "                            start \"QuorvexPatcher.exe <target> 1 [<folder>]\"\n";

bool Requested(const char* a_pzName) {
  const char* value = std::getenv(a_pzName);
  return value && *value;
}

bool Record(const std::string& a_sFile) {
  std::error_code ec;
  const fs::path folder = fs::current_path(ec);
  std::ofstream out(a_sFile, std::ios::binary | std::ios::app);
  out << folder.string() << '\t' << GetCommandLineA() << '\n';
  return static_cast<bool>(out);
}

// A name inside the working folder: relative and without "..".
bool InsideWorkingFolder(const std::string& a_sName) {
  const std::string name = qx::fs::ToSlashes(a_sName);
  if (name.empty() || name[0] == '/') return false;
  for (const auto& part : fs::path(name)) {
    if (part == "..") return false;
  }
  return true;
}

bool FinishRenames() {
  std::ifstream in(qx::fs::ResolvePath("Rename.ini"), std::ios::binary);
  if (!in) return true;  // nothing pending
  std::vector<std::pair<std::string, std::string>> renames;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.front() == '[') {
      inSection = strcasecmp(line.c_str(), "[Rename]") == 0;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!inSection || equals == std::string::npos) continue;
    const std::string staged = line.substr(0, equals), target = line.substr(equals + 1);
    if (!InsideWorkingFolder(staged) || !InsideWorkingFolder(target)) {
      std::fprintf(stderr, "Quorvex.exe: refusing the rename \"%s\"\n", line.c_str());
      return false;
    }
    renames.emplace_back(staged, target);
  }
  in.close();
  for (const auto& [staged, target] : renames) {
    std::error_code ec;
    fs::rename(qx::fs::ResolvePath(staged), qx::fs::ResolvePath(target), ec);
    if (ec) {
      std::fprintf(stderr, "Quorvex.exe: cannot rename %s to %s: %s\n", staged.c_str(), target.c_str(),
                   ec.message().c_str());
      return false;
    }
  }
  return DeleteFileA("Rename.ini") != FALSE;
}

bool Stage(const std::string& a_sProgram) {
  const std::string folder = GetUserDataPath() + "patchertmp";
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::copy_file(a_sProgram, folder + "/QuorvexPatcher.exe", fs::copy_options::overwrite_existing, ec);
  if (ec) std::fprintf(stderr, "Quorvex.exe: cannot stage %s: %s\n", a_sProgram.c_str(), ec.message().c_str());
  return !ec;
}

bool Restart(const std::vector<std::string>& a_arguments) {
  // <program> <target> /Automation [/BackupPath <folder>]
  if (a_arguments.size() < 3 || strcasecmp(a_arguments[2].c_str(), "/Automation") != 0) return true;
  std::string line = "QuorvexPatcher.exe " + qx::os::QuoteWindowsArgument(a_arguments[1]) + " 1";
  if (a_arguments.size() >= 5 && strcasecmp(a_arguments[3].c_str(), "/BackupPath") == 0) {
    line += " \"" + a_arguments[4] + "\"";
  }
  STARTUPINFOA startup{};
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    std::fprintf(stderr, "Quorvex.exe: cannot start %s\n", line.c_str());
    return false;
  }
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qx::os::SetProcessCommandLine(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  bool ok = true;
  if (const char* record = std::getenv("QX_LAUNCHER_RECORD"); record && *record) ok = Record(record) && ok;
  if (Requested("QX_LAUNCHER_RENAME")) ok = FinishRenames() && ok;
  if (const char* stage = std::getenv("QX_LAUNCHER_STAGE"); stage && *stage) ok = Stage(stage) && ok;
  if (Requested("QX_LAUNCHER_RESTART")) ok = Restart(qx::os::SplitWindowsCommandLine(GetCommandLineA())) && ok;
  return ok ? 0 : 1;
}
