// The kill loop: whole runs from 1.0 to 1.2 ended with SIGKILL at a random
// moment of their work, as a crash or a power cut ends them, then run again
// until they finish. After every round the installation must be exactly 1.2:
// its files byte for byte, its database records (rdbtool), no stray file in
// "Patches\", and a backup folder, when one was chosen, must hold both sets
// intact.
//
// Every third round moves the applied sets to a backup folder (on another
// file system when there is one), every fourth takes the sets from a medium
// (a backup folder's layout in "Patches\") instead of the server.
//
// Each round aims at one phase of the work (download, signature check,
// resource patch, file patch, disposal of the applied set) of one of the two
// sets: it waits until the run shows that phase, then kills after a random
// delay below a window that adapts to how long the phase lasts on this
// machine. Where the kill landed is read afterwards from what the run showed
// last and what lies in "Patches\", and counted. Downloads come from the fault
// server sending in small pieces, so that a kill can land inside a transfer.
//
// QX_KILL_ROUNDS sets the number of rounds (20; `scripts/test soak` runs
// 200), QX_KILL_SEED the random seed (printed, for repeating a failure).
// Rounds run in lanes at once, each lane in installations of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statfs.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/text.h"
#include "tests/run/run_test_support.h"
#include "tools/httpd/http_server.h"

namespace qx::test {
namespace {

using Clock = std::chrono::steady_clock;

enum Phase { kBefore, kDownload, kSignatureCheck, kResourcePatch, kFilePatch, kDisposal, kAfter, kPhaseCount };
const char* const kPhaseNames[kPhaseCount] = {"before the work", "download",   "signature check", "resource patch",
                                              "file patch",      "disposal",   "after the work"};
constexpr std::array<Phase, 5> kAimedPhases = {kDownload, kSignatureCheck, kResourcePatch, kFilePatch, kDisposal};
constexpr int kLanes = 6;
constexpr int kReruns = 3;

int EnvNumber(const char* a_pzName, int a_nDefault) {
  const char* value = std::getenv(a_pzName);
  return value && *value ? std::atoi(value) : a_nDefault;
}

bool StartsWith(const std::string& a_sText, const std::string& a_sPrefix) { return a_sText.rfind(a_sPrefix, 0) == 0; }

std::vector<std::string> StatusesIn(const fs::path& a_transcript) {
  std::vector<std::string> statuses;
  for (const auto& line : ReadTranscript(a_transcript)) {
    if (line.kind == "status" && !line.fields.empty()) statuses.push_back(line.fields[0]);
  }
  return statuses;
}

bool SetFilePresent(const GameInstallation_c& a_game, int a_nSet, const char* a_pzExtension) {
  return fs::exists(a_game / (std::string("Patches/") + kSets[a_nSet].stem + "." + a_pzExtension));
}

// The set whose resource step was shown last (-1: none yet).
int CurrentSet(const std::vector<std::string>& a_statuses) {
  for (auto it = a_statuses.rbegin(); it != a_statuses.rend(); ++it) {
    for (int set = 1; set >= 0; --set) {
      if (EqualNoCase(*it, std::string("Patching resource database ( ") + kSets[set].stem + " )...")) return set;
    }
  }
  return -1;
}

// Where a run that was ended stood: what it showed last, and whether the
// file patch of the set it applied has left "Patches\" (its disposal).
Phase PhaseOf(const std::vector<std::string>& a_statuses, const GameInstallation_c& a_game) {
  for (auto it = a_statuses.rbegin(); it != a_statuses.rend(); ++it) {
    const std::string& s = *it;
    if (s == patcher::LoadPatcherString(IDS_PATCHING_DONE)) return kAfter;
    const bool filePatchLine = StartsWith(s, "Patching file '") && s.size() > 4 && s.substr(s.size() - 4) == ".RTP";
    if (StartsWith(s, "Resource database patched successfully") || filePatchLine) {
      const int set = CurrentSet(a_statuses);
      return set >= 0 && !SetFilePresent(a_game, set, "RTP") ? kDisposal : kFilePatch;
    }
    if (StartsWith(s, "Patching resource") || StartsWith(s, "Patching itemdata") || StartsWith(s, "Patching file '"))
      return kResourcePatch;
    if (StartsWith(s, "Verifying file signature") || StartsWith(s, "Checksumming file")) return kSignatureCheck;
    if (StartsWith(s, "Patches\\") || s == "Getting mapfile...") return kDownload;
  }
  return kBefore;
}

// Whether the run shows that it has entered `a_phase` of set `a_nSet`.
bool Entered(Phase a_phase, int a_nSet, const std::vector<std::string>& a_statuses, const GameInstallation_c& a_game) {
  const std::string stem = kSets[a_nSet].stem;
  for (const std::string& s : a_statuses) {
    switch (a_phase) {
      case kDownload:
        if (StartsWith(s, "Patches\\" + stem + ".")) return true;
        break;
      case kSignatureCheck:
        if (StartsWith(s, "Verifying file signature for patch \"" + stem + "\"")) return true;
        break;
      case kResourcePatch:
        if (EqualNoCase(s, "Patching resource database ( " + stem + " )...")) return true;
        break;
      case kFilePatch:
        if (StartsWith(s, std::string("Resource database patched successfully (from '") + kSets[a_nSet].patch))
          return true;
        break;
      case kDisposal:
        if (StartsWith(s, std::string("Resource database patched successfully (from '") + kSets[a_nSet].patch))
          return !SetFilePresent(a_game, a_nSet, "RTP");
        break;
      default:
        break;
    }
  }
  return false;
}

// The delay windows (ms) of the aimed phases, learnt as the rounds go: a
// kill that lands beyond its phase shrinks the window, one inside widens it.
class KillWindows_c {
 public:
  int Draw(Phase a_phase, std::mt19937& a_rRandom) {
    std::lock_guard<std::mutex> lock(m_lock);
    const int window = std::max(0, static_cast<int>(m_windows[a_phase]));
    return window == 0 ? 0 : static_cast<int>(a_rRandom() % (window + 1));
  }
  void Learn(Phase a_aimed, Phase a_landed) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (a_landed > a_aimed) m_windows[a_aimed] *= 0.6;
    if (a_landed == a_aimed) m_windows[a_aimed] = std::min(2000.0, m_windows[a_aimed] * 1.2 + 1);
  }

 private:
  std::mutex m_lock;
  std::array<double, kPhaseCount> m_windows{0, 150, 10, 100, 15, 0, 0};
};

struct Tally_t {
  std::mutex lock;
  std::array<int, kPhaseCount> landed{};
  int rounds = 0, failures = 0, withBackup = 0, fromMedium = 0;
};

// A folder on another file system than the installation when there is one,
// so that moving an applied set into it copies the files.
std::string BackupParent() {
  struct statfs shm {}, tmp {};
  if (::statfs("/dev/shm", &shm) == 0 && ::statfs(fs::temp_directory_path().c_str(), &tmp) == 0 &&
      shm.f_type != tmp.f_type)
    return "/dev/shm";
  return fs::temp_directory_path().string();
}

class KillLoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GameVersions_c::Get(); }
};

TEST_F(KillLoopTest, EveryRunKilledAtRandomFinishesExactlyAtTheTargetWhenRunAgain) {
  const int rounds = EnvNumber("QX_KILL_ROUNDS", 20);
  const unsigned seed = static_cast<unsigned>(EnvNumber("QX_KILL_SEED", static_cast<int>(std::random_device{}() >> 1)));
  std::cout << "kill loop: " << rounds << " rounds, seed " << seed << std::endl;

  PatchWebRoot_c site;
  httpd::HttpServer_c server(site.Root());
  // The sets come in small pieces, so that a kill can land inside a transfer.
  httpd::FaultRule_t slow = httpd::FaultRule_t::For(httpd::Fault::kTrickle, "GET", "/patch/v*");
  slow.chunk = 16 * 1024;
  slow.delayMs = 4;
  server.AddFault(slow);
  std::string error;
  ASSERT_TRUE(server.Start(0, "127.0.0.1", &error)) << error;
  site.ServeWith(server.GetPort());
  const std::string backupParent = BackupParent();

  KillWindows_c windows;
  Tally_t tally;
  std::atomic<int> next{0};
  InParallel(kLanes, [&](std::size_t a_nLane) {
    std::mt19937 random(seed + static_cast<unsigned>(a_nLane));
    for (int round; (round = next++) < rounds;) {
      // Every fourth round the sets come on a medium (nothing to download).
      const bool medium = round % 4 == 3;
      Phase aimed = kAimedPhases[static_cast<std::size_t>(round) % kAimedPhases.size()];
      if (medium && aimed == kDownload) aimed = kSignatureCheck;
      const int set = static_cast<int>(random() % 2);
      const bool withBackup = round % 3 == 2;
      std::ostringstream story;
      story << "round " << round << ": aimed at the " << kPhaseNames[aimed] << " of " << kSets[set].stem
            << (medium ? ", sets from a medium" : "") << (withBackup ? ", with a backup folder" : "");

      GameInstallation_c game(0);
      game.UseServer(server.GetPort());
      if (medium) {
        game.CopySet(0);
        game.CopySet(1);
        game.SetStatus("3");
        WriteFile(game / "Patches/Changes.txt", "notes of the medium");
      }
      TempDir backupRoot;  // below the temporary folder; the backup folder itself may lie elsewhere
      const std::string backup = backupParent + "/" + backupRoot.path().filename().string() + "-backup";
      if (withBackup) fs::create_directories(backup);
      const std::vector<std::string> answers =
          withBackup ? std::vector<std::string>{"Yes", backup} : std::vector<std::string>{"No"};

      // The run, killed once it shows the aimed phase, after a random delay.
      const std::string commandLine = std::string("QuorvexPatcher.exe ") + kTargetVersion;
      if (!game.Start(commandLine, answers)) {
        ADD_FAILURE() << story.str() << ": the patcher did not start";
        continue;
      }
      const auto deadline = Clock::now() + std::chrono::seconds(60);
      bool ended = false;
      while (!ended && Clock::now() < deadline) {
        if (Entered(aimed, set, StatusesIn(game.Process().Transcript()), game)) break;
        ended = game.Process().HasEnded();
        std::this_thread::sleep_for(std::chrono::microseconds(aimed == kDisposal ? 200 : 1000));
      }
      const int delay = windows.Draw(aimed, random);
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      game.Process().Kill();
      const std::vector<std::string> shown = StatusesIn(game.Process().Transcript());
      const Phase landed = PhaseOf(shown, game);
      const int killedSet = CurrentSet(shown);
      windows.Learn(aimed, landed);
      story << ", killed after " << delay << " ms in the " << kPhaseNames[landed] << " (status \""
            << game.Status() << "\")";

      // Run again until it finishes; nothing but the backup question may be asked.
      bool finished = false;
      for (int rerun = 1; rerun <= kReruns && !finished; ++rerun) {
        const RunResult_t run = game.Run(commandLine, answers);
        story << "\n  rerun " << rerun << ": exit " << run.exitStatus << ", last status \"" << run.LastStatus()
              << "\"";
        for (const std::string& box : run.Boxes()) {
          if (box.rfind("Would you like to take a backup", 0) != 0) story << "\n    box: " << box;
        }
        finished = run.LastStatus() == patcher::LoadPatcherString(IDS_PATCHING_DONE) ||
                   run.Boxes() == std::vector<std::string>{patcher::LoadPatcherString(IDS_ALREADY_NEWEST)};
        if (!finished) story << "\n    log:\n" << run.log;
      }
      std::string differences = game.Differences(2);
      // A backup holds every set intact; of a set whose disposal was cut
      // short, the files not yet moved are gone (the next run cannot know
      // the folder chosen before), but no file is ever damaged.
      if (withBackup) differences += BackupDifferences(backup, landed == kDisposal ? killedSet : -1);
      const bool failed = !finished || !differences.empty();
      {
        std::lock_guard<std::mutex> lock(tally.lock);
        ++tally.rounds;
        ++tally.landed[landed];
        tally.withBackup += withBackup;
        tally.fromMedium += medium;
        tally.failures += failed;
      }
      EXPECT_FALSE(failed) << story.str() << "\n" << differences;
      std::error_code ec;
      fs::remove_all(backup, ec);
    }
  });

  std::ostringstream report;
  report << "kill loop: " << tally.rounds << " rounds (" << tally.withBackup << " with a backup folder, "
         << tally.fromMedium << " from a medium), kills in";
  for (int phase = kBefore; phase < kPhaseCount; ++phase) {
    if (tally.landed[phase]) report << " " << kPhaseNames[phase] << " " << tally.landed[phase] << ",";
  }
  report << " failures " << tally.failures;
  std::cout << report.str() << std::endl;
  RecordProperty("kill_loop", report.str());
}

}  // namespace
}  // namespace qx::test
