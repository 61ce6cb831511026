// qxdemo: the demo's game data (tools/demo/demo_versions.h) and what the demo
// scripts need to know of an installation.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "patcher/base/install_paths.h"
#include "platform/format.h"
#include "platform/version.h"
#include "tools/demo/demo_versions.h"

namespace {

// The usage text printed for --help and after every usage error.
const char kUsage[] =
    "usage: qxdemo generate [--small] [--seed N] [--threads N] OUT\n"
    "       qxdemo userdata\n"
    "\n"
    "generate  writes four versions of a demo installation of Quorvex Online,\n"
    "          OUT/15.1 .. OUT/15.4: version.id, the game's files (about 300 MB; with\n"
    "          --small a few MB) and cd_image/data/db/ResourceDatabase.dat/.idx\n"
    "          (40,000 records; with --small 2,000). Each version changes, adds and\n"
    "          removes files and records of the one before. The same seed gives the\n"
    "          same bytes (default seed 20150401). Prints one line per version.\n"
    "userdata  prints the per-user data folder of the installation in the working\n"
    "          folder (where the patcher writes its log; the launcher makes it)\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage. 'qxdemo --version' tells the build.\n";

// Every usage error exits with 2, as the usage text states.
int Usage(const char* a_pzProblem) {
  std::fprintf(stderr, "qxdemo: %s\n\n%s", a_pzProblem, kUsage);
  return 2;
}

bool ParseNumber(const char* a_pzText, unsigned long long a_nHigh, unsigned long long* a_pnValue) {
  // A leading '-' is refused because strtoull would accept it and negate the value.
  if (!*a_pzText || *a_pzText == '-') return false;
  char* end = nullptr;
  // Base 0 also takes 0x hexadecimal and leading-zero octal; any trailing character, or a value
  // above a_nHigh, is refused.
  const unsigned long long value = std::strtoull(a_pzText, &end, 0);
  if (*end || value > a_nHigh) return false;
  *a_pnValue = value;
  return true;
}

std::string Megabytes(std::uint64_t a_nBytes) { return FormatString("%.1f MB", a_nBytes / 1e6); }

int Generate(const std::vector<std::string>& a_args) {
  qx::demo::DemoOptions_t options;
  std::string out;
  for (std::size_t i = 0; i < a_args.size(); ++i) {
    const std::string& arg = a_args[i];
    unsigned long long number = 0;
    if (arg == "--small") {
      options.size = qx::demo::DemoSize_e::kSmall;
    } else if (arg == "--seed" || arg == "--threads") {
      const bool seed = arg == "--seed";
      // A seed may be any 64-bit value; the thread count is limited to 64 here.
      if (i + 1 >= a_args.size() || !ParseNumber(a_args[i + 1].c_str(), seed ? ~0ull : 64, &number))
        return Usage((arg + (seed ? " wants a number" : " wants a number from 1 to 64")).c_str());
      if (seed) {
        options.seed = number;
      } else {
        options.threads = static_cast<int>(number);
      }
      ++i;
    } else if (arg.rfind("--", 0) == 0 || !out.empty()) {
      return Usage(("unexpected argument '" + arg + "'").c_str());
    } else {
      out = arg;
    }
  }
  if (out.empty()) return Usage("generate wants OUT");
  // 0 passes ParseNumber, so the lower bound of the thread count is checked here.
  if (options.threads < 1) return Usage("--threads wants a number from 1 to 64");

  const auto start = std::chrono::steady_clock::now();
  std::vector<qx::demo::DemoVersionStats_t> stats;
  std::string error;
  if (!qx::demo::GenerateDemoVersions(out, options, &stats, &error)) {
    std::fprintf(stderr, "qxdemo: %s\n", error.c_str());
    return 1;
  }
  for (const auto& s : stats) {
    std::string line = FormatString("%s: %u files %s, %u records %s", s.version.c_str(), s.files,
                                    Megabytes(s.fileBytes).c_str(), s.records, Megabytes(s.recordBytes).c_str());
    // The first version has no predecessor, so its line has no change counts.
    if (&s != &stats.front()) {
      line += FormatString("; files %u changed, %u added, %u removed; records %u changed, %u added, %u deleted",
                           s.filesChanged, s.filesAdded, s.filesRemoved, s.recordsChanged, s.recordsAdded,
                           s.recordsDeleted);
    }
    std::printf("%s\n", line.c_str());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("generated in %.1f s\n", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // --help and --version take effect anywhere on the command line, before the command is read.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s\n", qx::VersionLine("qxdemo").c_str());
      return 0;
    }
  }
  if (args.empty()) return Usage("missing COMMAND");
  const std::string command = args[0];
  args.erase(args.begin());
  if (command == "generate") return Generate(args);
  // userdata takes no arguments; with arguments it falls through to the usage error.
  if (command == "userdata" && args.empty()) {
    std::printf("%s\n", GetUserDataPath().c_str());
    return 0;
  }
  return Usage(("unknown command or arguments: " + command).c_str());
}
