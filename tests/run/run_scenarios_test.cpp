// Whole patch runs of the built QuorvexPatcher.exe: from the launcher's
// start to the window's last state, with what the installation holds
// afterwards. Independent cases of a table run at once, each with its own
// installation and server.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "patcher/integrity/file_digest.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/os/registry.h"
#include "platform/os/shutdown.h"
#include "tests/run/run_test_support.h"
#include "tests/support/nginx_server.h"

namespace qx::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const char* const kBackupQuestion =
    "Would you like to take a backup of the patch for future usage? If you click YES to this,\nthen if you have to "
    "reinstall at a later time, you can copy the patches manually into the Patches\\ folder,\nand the patcher "
    "won't have to download them again.\nClick NO if you don't want to take a backup the patches.";
const char* const kAborted = "Patching was aborted. Please try again later.";

std::string String(UINT a_nId) { return patcher::LoadPatcherString(a_nId); }

// How often `a_sText` occurs in `a_sLog`.
int Count(const std::string& a_sLog, const std::string& a_sText) {
  int count = 0;
  for (std::size_t at = a_sLog.find(a_sText); at != std::string::npos; at = a_sLog.find(a_sText, at + 1)) ++count;
  return count;
}

// The MD5 digest text of a file.
std::string DigestOf(const std::string& a_sPath) {
  unsigned char digest[kDigestBytes];
  return ComputeFileMD5(a_sPath.c_str(), digest) ? DigestText(digest) : "";
}

// Runs qxauthor; false (with its output in the failure) when it fails.
bool Author(const std::string& a_sArguments) {
  std::string out;
  const int status = Capture(QX_BINARY_DIR "/bin/qxauthor " + a_sArguments + " 2>&1", out);
  EXPECT_EQ(status, 0) << "qxauthor " << a_sArguments << ":\n" << out;
  return status == 0;
}

class RunScenarioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GameVersions_c::Get(); }
};

TEST_F(RunScenarioTest, AFreshRunReachesTheTargetOverTwoHopsFromNginx) {
  QX_REQUIRE_NGINX();
  PatchWebRoot_c site;
  NginxServer_c nginx(site.Root());
  std::string error;
  ASSERT_TRUE(nginx.Start(&error)) << error;
  site.ServeWith(nginx.GetPort());
  GameInstallation_c game;
  game.UseServer(nginx.GetPort());
  WriteFile(game / "Patches/Changes.txt", "notes of an earlier medium");

  const RunResult_t run = game.RunToTarget({"No", "Click:Start Quorvex Online"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(game.Differences(2), "");
  EXPECT_FALSE(fs::exists(game / "Patches/Changes.txt")) << "the notes go with a completed run";
  EXPECT_EQ(run.Boxes(), std::vector<std::string>{kBackupQuestion});
  const std::vector<std::string> statuses = run.Statuses();
  EXPECT_THAT(statuses, Contains("Ready."));
  EXPECT_THAT(statuses, Contains("Checking status..."));
  EXPECT_THAT(statuses, Contains("Getting mapfile..."));
  EXPECT_EQ(run.LastStatus(), String(IDS_PATCHING_DONE));
  EXPECT_EQ(game.Launcher().CommandLines(), std::vector<std::string>{"Quorvex.exe"}) << "started by button 1";
  EXPECT_THAT(run.log, HasSubstr("Version info: QuorvexPatcher - Local version: 1.0 , Remote version: 1.2\n"));
  EXPECT_THAT(run.log, HasSubstr("Resource database patched successfully (from 'v1.1-v1.2.RES')\n"));
  EXPECT_THAT(run.log, HasSubstr("\nPatching all done.\n"));
}

// A run that finds what a stopped run left: it goes on from there and ends
// exactly at the target, downloading nothing it has.
TEST_F(RunScenarioTest, ARunGoesOnFromWhereAStoppedRunLeftTheInstallation) {
  enum End_t { kDone, kAlreadyNewest };
  const struct {
    const char* name;
    int minor;  // the installation's version before the left-overs
    std::function<void(GameInstallation_c&)> leave;
    End_t end;
    const char* log;  // a line the run writes, or ""
    bool downloads;   // set files are fetched
  } cases[] = {
      {"status 3, both sets downloaded, none applied", 0,
       [](GameInstallation_c& a_game) {
         a_game.CopySet(0);
         a_game.CopySet(1);
         a_game.SetStatus("3");
       },
       kDone, "", false},
      {"status 1, a file patch half downloaded", 0,
       [](GameInstallation_c& a_game) {
         a_game.CopySet(0);
         const std::string rtp = a_game / "Patches/V1-0-V1-1.RTP";
         fs::resize_file(rtp, fs::file_size(rtp) / 2);
         a_game.SetStatus("1");
       },
       kDone, "", true},
      {"status 3, the first set's files half renamed (version.id new, zones old)", 0,
       [](GameInstallation_c& a_game) {
         a_game.CopySet(0);
         a_game.CopySet(1);
         a_game.TakeFrom(1, {"database", "version.id", "game.pak"});
         a_game.SetStatus("3");
       },
       kDone, "Applying V1-0-V1-1 again: the last run stopped while it was applied.\n", false},
      {"status 3, the first set applied, its disposal cut short", 1,
       [](GameInstallation_c& a_game) {
         a_game.CopySet(0, {"RES", "CHK", "SIG"});
         a_game.CopySet(1);
         a_game.SetStatus("3");
       },
       kDone, "Disposing of the rest of V1-0-V1-1: the last run stopped after it was applied.\n", false},
      {"status 3, the last set half renamed (version.id names the target)", 1,
       [](GameInstallation_c& a_game) {
         a_game.CopySet(1);
         a_game.TakeFrom(2, {"database", "version.id", "cd_image/data/new.dat"});
         a_game.SetStatus("3");
       },
       kDone, "Applying V1-1-V1-2 again: the last run stopped while it was applied.\n", false},
      {"status 3, the last set applied, its disposal cut short", 2,
       [](GameInstallation_c& a_game) {
         a_game.CopySet(1, {"CHK", "SIG"});
         a_game.SetStatus("3");
       },
       kAlreadyNewest, "Disposing of the rest of V1-1-V1-2: the last run stopped after it was applied.\n", false},
      {"status 3 at the target, nothing left", 2, [](GameInstallation_c& a_game) { a_game.SetStatus("3"); },
       kAlreadyNewest, "", false},
  };
  InParallel(std::size(cases), [&](std::size_t a_nCase) {
    const auto& c = cases[a_nCase];
    SCOPED_TRACE(c.name);
    ServedGame_c served(c.minor);
    GameInstallation_c& game = served.Game();
    c.leave(game);
    const RunResult_t run = game.RunToTarget();
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    if (c.end == kDone) {
      EXPECT_EQ(run.Boxes(), std::vector<std::string>{kBackupQuestion});
      EXPECT_EQ(run.LastStatus(), String(IDS_PATCHING_DONE)) << run.log;
    } else {
      EXPECT_EQ(run.Boxes(), std::vector<std::string>{String(IDS_ALREADY_NEWEST)});
    }
    EXPECT_THAT(run.log, HasSubstr(c.log));
    EXPECT_EQ(game.Differences(2), "");
    bool fetched = false;
    for (const std::string& target : served.Requested("GET"))
      fetched = fetched || target.find(".RTP") != std::string::npos;
    EXPECT_EQ(fetched, c.downloads);
    if (c.downloads) {
      const std::string half = std::to_string(fs::file_size(GameVersions_c::Get().SetFile("V1-0-V1-1.RTP")) / 2);
      bool resumed = false;
      for (const auto& request : served.Server().GetRequests())
        resumed = resumed || request.raw.find("Range: bytes=" + half + "-") != std::string::npos;
      EXPECT_TRUE(resumed) << "the half file is continued";
    }
  });
}

// Renames left pending make the run hand over to the launcher with its
// restart command line; the launcher finishes them and starts the patcher
// again, which goes on with the next set.
TEST_F(RunScenarioTest, PendingRenamesHandTheRunToTheLauncher) {
  ServedGame_c served;
  GameInstallation_c& game = served.Game();
  WriteFile(game / "Rename.ini", "[Rename]\r\n");
  TempDir backup;
  const std::string folder = backup.str() + "\\";
  // The question about the renames left from before is declined, so the
  // first set leaves them pending.
  const RunResult_t run = game.Run(std::string("QuorvexPatcher.exe 1.2 1 \"") + backup.str() + "\"", {"Cancel"},
                                   {"QX_LAUNCHER_RENAME=1"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_THAT(run.Boxes(), Contains(HasSubstr("Quorvex.exe did not complete its operations")));
  EXPECT_THAT(run.Boxes(), Not(Contains(kBackupQuestion))) << "automation asks no backup question";
  EXPECT_THAT(run.log, HasSubstr("Detected renaming of files. Stopping patcher to do renaming.\n"));
  ASSERT_TRUE(game.WaitForPrograms()) << "the launcher";
  const std::vector<std::string> started = game.Launcher().CommandLines(1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], "Quorvex.exe 1.2 /Automation /BackupPath \"" + folder + "\"");
  EXPECT_FALSE(fs::exists(game / "Rename.ini")) << "the launcher finished the renames";
  EXPECT_EQ(game.FileDifferences(1), "") << "the first set is applied";

  // The launcher, started so again, starts the patcher, which finishes the run.
  PatcherProcess_c launcher(game.Root());
  ASSERT_TRUE(launcher.Start(started[0], game.Variables({}, {"QX_LAUNCHER_RESTART=1"}), QX_TEST_LAUNCHER));
  EXPECT_EQ(launcher.Wait(), 0) << launcher.OutputText();
  ASSERT_TRUE(game.WaitForPrograms()) << "the patcher the launcher started";
  EXPECT_EQ(game.Differences(2), "");
  EXPECT_THAT(game.LogText(), HasSubstr("\nPatching all done.\n"));
  EXPECT_EQ(BackupDifferences(backup.str(), -1), "");
  EXPECT_EQ(ReadFile(backup.path() / "Status.inf"), "3");
}

// A file the game holds open cannot be replaced: it is staged for the
// launcher, and the machine has to restart. The restart goes through the
// stand-in, which accepts or refuses it.
TEST_F(RunScenarioTest, AFileInUseAsksForARestartOfTheMachine) {
  const struct {
    const char* name;
    bool accepted;
  } cases[] = {{"restart accepted", true}, {"restart refused", false}};
  InParallel(std::size(cases), [&](std::size_t a_nCase) {
    const auto& c = cases[a_nCase];
    SCOPED_TRACE(c.name);
    ServedGame_c served;
    GameInstallation_c& game = served.Game();
    TempDir requests;
    const std::string record = requests / "requests";
    const std::string standIn = c.accepted ? "/bin/sh -c \"echo restart >> '" + record + "'\"" : "";
    // The game holds a.dat as a running program holds its files.
    const int held = ::open((game / "cd_image/data/a.dat").c_str(), O_RDWR);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);

    const RunResult_t run =
        game.Run("QuorvexPatcher.exe 1.2", {"No"}, {std::string(os::kRebootCommandVariable) + "=" + standIn});
    ::close(held);
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    std::vector<std::string> boxes{kBackupQuestion, String(IDS_MUST_REBOOT)};
    if (!c.accepted) boxes.push_back(String(IDS_REBOOT_FAILED));
    EXPECT_EQ(run.Boxes(), boxes);
    EXPECT_EQ(ReadFile(record), c.accepted ? "restart\n" : "");
    EXPECT_THAT(game.Launcher().CommandLines(1, std::chrono::milliseconds(300)), IsEmpty());
    EXPECT_THAT(ReadFile(game / "Rename.ini"), HasSubstr("a.dat.rtpnew=cd_image\\data\\a.dat"));
    EXPECT_EQ(game.Status(), "");

    // After the restart the launcher finishes the rename and the run goes on.
    PatcherProcess_c launcher(game.Root());
    ASSERT_TRUE(launcher.Start("Quorvex.exe", {"QX_LAUNCHER_RENAME=1"}, QX_TEST_LAUNCHER));
    EXPECT_EQ(launcher.Wait(), 0) << launcher.OutputText();
    const RunResult_t again = game.Run("QuorvexPatcher.exe 1.2 1");
    EXPECT_EQ(again.LastStatus(), String(IDS_PATCHING_DONE)) << again.log;
    EXPECT_EQ(game.Differences(2), "");
  });
}

// Sets on a medium: Shuttler copies them with the patcher into the
// installation and starts it, and the patcher applies them in one pass
// without the network (the installation names no server at all).
TEST_F(RunScenarioTest, SetsFromAMediumAreAppliedInOnePassWithoutTheNetwork) {
  GameInstallation_c game;
  TempDir medium;
  fs::create_directories(medium.path() / "Patches");
  for (const SetName_t& set : kSets) {
    for (const char* extension : kSetExtensions) {
      const std::string name = set.stem + std::string(".") + extension;
      fs::copy_file(GameVersions_c::Get().SetFile(name), medium.path() / "Patches" / name);
    }
  }
  // A backup folder's layout: the sets and a status of "3", with the notes.
  WriteFile(medium.path() / "Patches/Status.inf", "3");
  WriteFile(medium.path() / "Patches/Changes.txt", "Patch 1.2: new zones\r\n");
  std::error_code ec;
  fs::create_hard_link(QX_PATCHER_EXE, medium.path() / "QuorvexPatcher.exe", ec);
  if (ec) fs::copy_file(QX_PATCHER_EXE, medium.path() / "QuorvexPatcher.exe");
  fs::remove(game / "QuorvexPatcher.exe");  // the medium brings it
  // The installation path as the game's installer records it.
  const std::string registry = medium / "registry.reg";
  ::setenv("QX_REGISTRY_FILE", registry.c_str(), 1);
  const LSTATUS recorded = SHSetValueA(HKEY_LOCAL_MACHINE, "Software\\Quorvex Online", "InstallPath", REG_SZ,
                                       game.Root().c_str(), static_cast<DWORD>(game.Root().size() + 1));
  ::unsetenv("QX_REGISTRY_FILE");
  ASSERT_EQ(recorded, ERROR_SUCCESS);

  PatcherProcess_c shuttler(medium.str());
  ASSERT_TRUE(shuttler.Start("Shuttler.exe 1.2",
                             game.Variables({"Click:Install"}, {"QX_REGISTRY_FILE=" + registry}), QX_SHUTTLER_EXE));
  EXPECT_EQ(shuttler.Wait(), 0) << shuttler.OutputText();
  ASSERT_TRUE(game.WaitForPrograms()) << "the patcher Shuttler started";

  const std::string log = game.LogText();
  EXPECT_EQ(game.Differences(2), "") << log << ReadFile(shuttler.Transcript());
  EXPECT_THAT(log, HasSubstr("Local patch 'V1-0-V1-1' detected.\nLocal patch 'V1-1-V1-2' detected.\n"));
  EXPECT_EQ(Count(log, "Version info: "), 2) << "one pass";
  EXPECT_THAT(log, HasSubstr("\nPatching all done.\n"));
  EXPECT_THAT(log, Not(HasSubstr("MyThread_c"))) << "nothing was fetched:\n" << log;
  EXPECT_FALSE(fs::exists(game / "Patches/Changes.txt"));
}

// Maintenance fetches damaged files from the servers' maintenance folder,
// also while local sets lie in "Patches\" (which make the window's
// connection local).
TEST_F(RunScenarioTest, MaintenanceFetchesDamagedFilesAgain) {
  const struct {
    const char* name;
    bool localSets;
  } cases[] = {{"from the network", false}, {"with local sets present", true}};
  InParallel(std::size(cases), [&](std::size_t a_nCase) {
    const auto& c = cases[a_nCase];
    SCOPED_TRACE(c.name);
    ServedGame_c served;
    GameInstallation_c& game = served.Game();
    const std::string original = GameVersions_c::Get().TreeOf(0);
    // The installation's checksum list names the files by keys, here their digests.
    const std::string zoneKey = DigestOf(original + "/zones/zone1.map");
    const std::string dataKey = DigestOf(original + "/cd_image/data/a.dat");
    WriteFile(game / "cd_image/data/launcher/checksums.chk",
              "zones\\zone1.map:" + zoneKey + "\r\ncd_image\\data\\a.dat:" + dataKey + "\r\n");
    ASSERT_TRUE(Author("serverfolder --quiet --maintenance-version 1.0 --maintain " + zoneKey + "=" +
                       Quoted(original + "/zones/zone1.map") + " --maintain " + dataKey + "=" +
                       Quoted(original + "/cd_image/data/a.dat") + " " + Quoted(served.Site().Root() + "/patch")));
    WriteFile(game / "zones/zone1.map", "damaged");
    fs::remove(game / "cd_image/data/a.dat");
    WriteFile(game.UserDataFolder() + "Maintenance.dat", zoneKey + " " + dataKey);
    if (c.localSets) {
      game.CopySet(0);
      game.SetStatus("3");
      WriteFile(game / "Patches/Changes.txt", "notes");
    }

    const RunResult_t run = game.Run("QuorvexPatcher.exe MAINTENANCE:1.0");
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_THAT(run.Boxes(), IsEmpty());
    EXPECT_EQ(game.FileDifferences(0), "");
    EXPECT_EQ(game.Launcher().CommandLines(), std::vector<std::string>{"Quorvex.exe"}) << "button 1 starts the game";
    EXPECT_THAT(run.log, HasSubstr("Renamed " + zoneKey + " to zones\\zone1.map\n"));
    EXPECT_FALSE(fs::exists(game.UserDataFolder() + "Maintenance.dat"));
    EXPECT_EQ(fs::exists(game / "Patches/V1-0-V1-1.RTP"), c.localSets) << "maintenance leaves the sets alone";
  });
}

// A route that does not reach the target ends aborted after the sets it
// has, and never loops: a stale server's map that stops short (the route
// comes from the last map read), and a last set that leaves "version.id" as
// it was.
TEST_F(RunScenarioTest, ARouteThatDoesNotReachTheTargetEndsAbortedWithoutLooping) {
  const struct {
    const char* name;
    int reached;        // the version the files reach
    const char* stays;  // what is left different from it
  } cases[] = {{"a map that stops short", 1, ""}, {"a set that leaves version.id", 2, "differs version.id\n"}};
  InParallel(std::size(cases), [&](std::size_t a_nCase) {
    const auto& c = cases[a_nCase];
    SCOPED_TRACE(c.name);
    ServedGame_c served;
    GameInstallation_c& game = served.Game();
    PatchWebRoot_c stale;
    httpd::HttpServer_c staleServer(stale.Root());
    if (a_nCase == 0) {
      // A second patch server, checked last, whose map knows only the first patch.
      ASSERT_TRUE(staleServer.Start(0, "127.0.0.1"));
      WriteFile(stale.Root() + "/patch/map", "1.0 1.1\n");
      WriteFile(served.Site().Root() + "/patch/patchservers.txt",
                "good;0;127.0.0.1:" + std::to_string(served.Server().GetPort()) + "/patch\r\nstale;1;127.0.0.1:" +
                    std::to_string(staleServer.GetPort()) + "/patch\r\n");
    } else {
      // The second set, made without "version.id".
      TempDir sets;
      ASSERT_TRUE(Author("patchset --quiet --exclude version.id --key " +
                         Quoted(GameVersions_c::Get().PrivateKey()) + " " + Quoted(GameVersions_c::Get().TreeOf(1)) +
                         " " + Quoted(GameVersions_c::Get().TreeOf(2)) + " " + Quoted(sets.str())));
      for (const char* extension : kSetExtensions)
        fs::copy_file(sets / (std::string("V1-1-V1-2.") + extension), served.Site().SetFile(1, extension),
                      fs::copy_options::overwrite_existing);
    }

    const RunResult_t run = game.RunToTarget();
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(run.LastStatus(), kAborted);
    EXPECT_EQ(run.Boxes(), std::vector<std::string>{kBackupQuestion});
    EXPECT_EQ(Count(run.log, "Version info: "), 3) << "the run's start and two passes:\n" << run.log;
    EXPECT_EQ(game.Differences(c.reached), c.stays);
  });
}

}  // namespace
}  // namespace qx::test
