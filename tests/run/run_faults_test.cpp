// Whole runs against forged sets, broken networks and full disks. The run
// refuses or fails cleanly with the message it states, never applies a byte
// that was not verified (the installation is exactly where it was, or exactly
// at the target), and a later run with the fault gone completes. Independent
// cases of a table run at once, each with its own installation and server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <functional>
#include <string>
#include <vector>

#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/format.h"
#include "tests/run/run_test_support.h"
#include "tests/support/nginx_server.h"

namespace qx::test {
namespace {

using httpd::Fault;
using httpd::FaultRule_t;
using ::testing::HasSubstr;

const char* const kBackupQuestion =
    "Would you like to take a backup of the patch for future usage? If you click YES to this,\nthen if you have to "
    "reinstall at a later time, you can copy the patches manually into the Patches\\ folder,\nand the patcher "
    "won't have to download them again.\nClick NO if you don't want to take a backup the patches.";
const char* const kAborted = "Patching was aborted. Please try again later.";

std::string String(UINT a_nId) { return patcher::LoadPatcherString(a_nId); }

std::string DigestMismatch(const std::string& a_sFile) {
  return FormatString(String(IDS_CHECKSUM_MISMATCH).c_str(), a_sFile.c_str(), String(IDS_CONTACT_SUPPORT).c_str());
}

std::string NotAValidPatch(const std::string& a_sList) {
  return "The file '" + a_sList +
         "' is not a valid patch,\nor it has been tampered with. It will not be applied.\nPlease contact " +
         patcher::kSupportAddress + " for instructions on what to do.";
}

// Flips one byte in the middle of a file; in a signature (hexadecimal text)
// a digit becomes another digit, so the file still reads as hexadecimal.
void FlipAByte(const std::string& a_sPath, bool a_bHexText) {
  std::string bytes = ReadFile(a_sPath);
  std::size_t at = bytes.size() / 2;
  if (a_bHexText) {
    while (at < bytes.size() && (bytes[at] < '0' || bytes[at] > '9')) ++at;
  }
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  WriteFile(a_sPath, bytes);
}

// Lays the sets into the installation as a medium brings them: a backup
// folder's layout (status "3") with the notes.
void SupplyAsMedium(GameInstallation_c& a_game) {
  a_game.CopySet(0);
  a_game.CopySet(1);
  a_game.SetStatus("3");
  WriteFile(a_game / "Patches/Changes.txt", "notes of the medium");
}

// The installation is exactly at 1.0: files and records.
std::string AwayFromTheStart(const GameInstallation_c& a_game) {
  return a_game.FileDifferences(0) + a_game.DatabaseDifferences(0);
}

class RunFaultTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GameVersions_c::Get(); }
};

TEST_F(RunFaultTest, AFlippedByteInAnyFileOfASetIsRefused) {
  QX_REQUIRE_NGINX();
  struct Case_t {
    std::string extension;
    bool local;
  };
  std::vector<Case_t> cases;
  for (const bool local : {false, true}) {
    for (const char* extension : kSetExtensions) cases.push_back({extension, local});
  }
  InParallel(cases.size(), [&](std::size_t a_nCase) {
    const Case_t& c = cases[a_nCase];
    SCOPED_TRACE(c.extension + (c.local ? " supplied as a local set" : " served by nginx"));
    GameInstallation_c game;
    PatchWebRoot_c site;
    NginxServer_c nginx(site.Root());
    // The second set is the forged one: nothing is applied, not even the first.
    const bool hexText = c.extension == "SIG";
    if (c.local) {
      SupplyAsMedium(game);
      FlipAByte(game / ("Patches/V1-1-V1-2." + c.extension), hexText);
    } else {
      FlipAByte(site.SetFile(1, c.extension), hexText);
      std::string error;
      ASSERT_TRUE(nginx.Start(&error)) << error;
      site.ServeWith(nginx.GetPort());
      game.UseServer(nginx.GetPort());
    }

    const RunResult_t run = game.RunToTarget();
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    const bool listForged = c.extension == "CHK" || c.extension == "SIG";
    const std::string message = listForged ? NotAValidPatch("Patches\\V1-1-V1-2.CHK")
                                           : DigestMismatch("Patches\\V1-1-V1-2." + c.extension);
    EXPECT_EQ(run.Boxes(), (std::vector<std::string>{kBackupQuestion, message}));
    EXPECT_EQ(run.LastStatus(), kAborted);
    EXPECT_EQ(AwayFromTheStart(game), "");
    // The forged file is gone ("Patches\" keeps only what may be resumed).
    EXPECT_FALSE(fs::exists(game / ("Patches/V1-1-V1-2." + std::string(listForged ? "CHK" : c.extension))));
    EXPECT_EQ(game.Status(), "");

    if (!c.local) {
      // With the server's set repaired, the next run completes.
      fs::copy_file(GameVersions_c::Get().SetFile("V1-1-V1-2." + c.extension), site.SetFile(1, c.extension),
                    fs::copy_options::overwrite_existing);
      const RunResult_t again = game.RunToTarget();
      EXPECT_EQ(again.LastStatus(), String(IDS_PATCHING_DONE)) << again.log;
      EXPECT_EQ(game.Differences(2), "");
    }
  });
}

// A checksum list, validly signed, that leaves the file patch out: the set
// would be applied with a file nobody checked.
TEST_F(RunFaultTest, ASetWhoseListOmitsOneOfItsFilesIsRefused) {
  const struct {
    const char* name;
    bool local;
  } cases[] = {{"served", false}, {"supplied as a local set", true}};
  InParallel(std::size(cases), [&](std::size_t a_nCase) {
    const auto& c = cases[a_nCase];
    SCOPED_TRACE(c.name);
    ServedGame_c served;
    GameInstallation_c& game = served.Game();
    if (c.local) SupplyAsMedium(game);
    const std::string list = c.local ? game / "Patches/V1-1-V1-2.CHK" : served.Site().SetFile(1, "CHK");
    const std::string signature = c.local ? game / "Patches/V1-1-V1-2.SIG" : served.Site().SetFile(1, "SIG");
    std::string text = ReadFile(list);
    text.erase(text.find("V1-1-V1-2.RTP:"), text.find("\r\n", text.find("V1-1-V1-2.RTP:")) + 2 -
                                                    text.find("V1-1-V1-2.RTP:"));
    WriteFile(list, text);
    std::string out;
    ASSERT_EQ(Capture(QX_BINARY_DIR "/bin/qxauthor sign --key " + Quoted(GameVersions_c::Get().PrivateKey()) +
                          " --out " + Quoted(signature) + " " + Quoted(list) + " 2>&1",
                      out),
              0)
        << out;

    const RunResult_t run = game.RunToTarget();
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    EXPECT_EQ(run.LastStatus(), kAborted);
    EXPECT_EQ(AwayFromTheStart(game), "");
  });
}

// Every fault the fault server knows, on a whole run: a transfer that can be
// retried is (the run completes), one that cannot fails the run cleanly
// with the stated message; either way the next run without the fault ends at
// the target.
TEST_F(RunFaultTest, EveryNetworkFaultEndsCleanlyAndTheNextRunCompletes) {
  const std::string rtp = "/patch/v1.1-v1.2/V1-1-V1-2.RTP";
  const std::string res = "/patch/v1.1-v1.2/V1-1-V1-2.RES";
  auto rule = [](Fault a_fault, const std::string& a_sPath, int a_nTimes,
                 const std::function<void(FaultRule_t&)>& a_fnSet = nullptr) {
    FaultRule_t r = FaultRule_t::For(a_fault, "GET", a_sPath, a_nTimes);
    if (a_fnSet) a_fnSet(r);
    return r;
  };
  const std::string noServer =
      "Could not find the requested patch on any of the specified patch-servers.\nPlease try again later.\n"
      "If this particular problem persists, contact " +
      std::string(patcher::kSupportAddress) + " for help.";
  const std::string getFailed = "InetConnection_c::GetPatches():\nError getting file '" + res + "'";
  const std::string getRtpFailed = "InetConnection_c::GetPatches():\nError getting file '" + rtp + "'";
  const struct {
    const char* name;
    std::vector<FaultRule_t> rules;
    std::string failure;  // the start of the box that ends the run; "" when the run completes
  } cases[] = {
      {"close before the header, twice", {rule(Fault::kCloseBeforeHeader, rtp, 2)}, ""},
      {"reset before the header, twice", {rule(Fault::kResetBeforeHeader, rtp, 2)}, ""},
      {"stall: the map never comes (time-out)", {rule(Fault::kStall, "/patch/map", 1)}, noServer},
      {"close in the body", {rule(Fault::kCloseMidBody, rtp, 1, [](FaultRule_t& r) { r.after = 4096; })}, ""},
      {"reset in the body", {rule(Fault::kResetMidBody, rtp, 1, [](FaultRule_t& r) { r.after = 4096; })}, ""},
      {"stall in the map's body (time-out)",
       {rule(Fault::kStallMidBody, "/patch/map", 1, [](FaultRule_t& r) { r.after = 4; })}, noServer},
      {"404", {rule(Fault::kNotFound, res, -1)}, getFailed},
      {"500", {rule(Fault::kServerError, res, -1)}, getFailed},
      {"302", {rule(Fault::kRedirect, res, -1, [](FaultRule_t& r) { r.location = "/elsewhere"; })}, getFailed},
      {"200 to a range request",
       {rule(Fault::kCloseMidBody, rtp, 1, [](FaultRule_t& r) { r.after = 4096; }), rule(Fault::kIgnoreRange, rtp, -1)},
       ""},
      {"a length longer than the body", {rule(Fault::kWrongLength, rtp, 1, [](FaultRule_t& r) { r.delta = 1000; })},
       ""},
      {"trickle", {rule(Fault::kTrickle, "/patch/v*", -1, [](FaultRule_t& r) { r.chunk = 8192; r.delayMs = 1; })},
       ""},
      // The client reads a header from its first block of 512 bytes.
      {"a long header", {rule(Fault::kLongHeader, rtp, -1, [](FaultRule_t& r) { r.headerSize = 2000; })},
       getRtpFailed},
  };
  InParallel(std::size(cases), [&](std::size_t a_nCase) {
    const auto& c = cases[a_nCase];
    SCOPED_TRACE(c.name);
    ServedGame_c served;
    GameInstallation_c& game = served.Game();
    for (const FaultRule_t& r : c.rules) served.Server().AddFault(r);

    const RunResult_t run = game.RunToTarget();
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    if (c.failure.empty()) {
      EXPECT_EQ(run.Boxes(), std::vector<std::string>{kBackupQuestion});
      EXPECT_EQ(run.LastStatus(), String(IDS_PATCHING_DONE)) << run.log;
      EXPECT_EQ(game.Differences(2), "");
      return;
    }
    ASSERT_FALSE(run.Boxes().empty());
    EXPECT_THAT(run.Boxes().back(), ::testing::StartsWith(c.failure)) << run.log;
    EXPECT_EQ(AwayFromTheStart(game), "") << "nothing unverified was applied";
    EXPECT_EQ(game.Status(), "");

    served.Server().ClearFaults();
    const RunResult_t again = game.RunToTarget();
    EXPECT_EQ(again.LastStatus(), String(IDS_PATCHING_DONE)) << again.log;
    EXPECT_EQ(game.Differences(2), "");
  });
}

// A disk that fills up, as a limit on the size of the files the run writes
// (RLIMIT_FSIZE): while a set file downloads, and while the resource
// database grows. The run fails with the stated message, the game's files
// are as they were and the database is sound; a run with room completes.
TEST_F(RunFaultTest, AFullDiskFailsCleanlyAndARunWithRoomCompletes) {
  // Writes beyond the limit fail (EFBIG) instead of ending the program.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  const struct {
    const char* name;
    std::function<rlim_t(const GameInstallation_c&)> limit;
    std::string failure;  // the start of the last box, or "" for none
    std::string status;   // a status line shown on the way
  } cases[] = {
      {"a set file cannot be downloaded",
       [](const GameInstallation_c&) -> rlim_t {
         return fs::file_size(GameVersions_c::Get().SetFile("V1-0-V1-1.RTP")) / 2;
       },
       "InetConnection_c::GetPatches():\nError getting file '/patch/v1.0-v1.1/V1-0-V1-1.RTP'", "Getting mapfile..."},
      {"the resource database cannot grow",
       [](const GameInstallation_c& a_game) -> rlim_t {
         return fs::file_size(a_game / "cd_image/data/db/ResourceDatabase.dat") + (4 << 10);
       },
       "An unrecoverable error occured during patching.", "PatchDatabase Failed (Error code : -9)"},
  };
  InParallel(std::size(cases), [&](std::size_t a_nCase) {
    const auto& c = cases[a_nCase];
    SCOPED_TRACE(c.name);
    ServedGame_c served;
    GameInstallation_c& game = served.Game();
    ASSERT_TRUE(game.Start(std::string("QuorvexPatcher.exe ") + kTargetVersion, {"No"}));
    const rlimit limit{c.limit(game), c.limit(game)};
    ASSERT_EQ(::prlimit(game.Process().Pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
    const RunResult_t run = game.Result(game.Process().Wait());
    EXPECT_EQ(run.exitStatus, 0) << run.output;
    if (!c.failure.empty()) {
      EXPECT_THAT(run.Boxes().back(), ::testing::StartsWith(c.failure)) << run.log;
    }
    EXPECT_THAT(run.Statuses(), ::testing::Contains(c.status)) << run.log;
    EXPECT_EQ(run.LastStatus(), kAborted) << run.log;
    EXPECT_EQ(game.FileDifferences(0), "") << "the game's files are as they were";
    std::string verify;
    EXPECT_EQ(Capture(QX_BINARY_DIR "/bin/rdbtool verify " + Quoted(game / "cd_image/data/db/ResourceDatabase") +
                          " 2>&1",
                      verify),
              0)
        << verify;

    const RunResult_t again = game.RunToTarget();
    EXPECT_EQ(again.LastStatus(), String(IDS_PATCHING_DONE)) << again.log;
    EXPECT_EQ(game.Differences(2), "");
  });
  ::sigaction(SIGXFSZ, &previous, nullptr);
}

}  // namespace
}  // namespace qx::test
