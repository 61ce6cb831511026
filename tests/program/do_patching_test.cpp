// DoPatching inside a real patcher window (the test's run body stands in for
// the run entry), applying real patch sets made with "qxauthor patchset"
// through the built patchw32.dll, loaded from the installation as the
// program loads it: two hops, with and without a backup folder, and every
// way an entry can fail or stop.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "patcher/app/patcher_dlg.h"
#include "patcher/app/patcher_dlg_test_support.h"
#include "patcher/base/install_paths.h"
#include "patcher/net/run_state.h"
#include "patcher/resdb/rtpatch_entry.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/ui/answers.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/renderer.h"
#include "platform/ui/transcript.h"
#include "tests/patchset/patchset_test_support.h"
#include "tests/program/program_test_support.h"
#include "tests/support/immutable_file.h"
#include "tests/support/test_installation.h"

namespace qx::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using rtpatch::testing::Binary;
using rtpatch::testing::Edited;
using rtpatch::testing::Snapshot;
using ui::CTranscript;
using ui::TranscriptKind;

// Route entries in the dotted form the dialog's route holds; the set files on disk use the dashed,
// upper-case stems "V1-0-V1-1" and "V1-1-V1-2" instead.
const std::string kFirst = "v1.0-v1.1", kSecond = "v1.1-v1.2";
// Each patch set is four files sharing one stem, one per extension, so SetUp puts eight set files
// in "Patches", the count the check after a failed run expects.
const std::vector<std::string> kExtensions = {"RTP", "RES", "CHK", "SIG"};

// Builds the contents of version 1.a_nMinor, files plus database records keyed by id pairs,
// layering each minor on the one before. For 1.1: b.dat and record {3,3} are added, record
// {1000001,1} is edited and {1,1} is dropped. For 1.2: a.dat is edited, b.dat is dropped again and
// {2,2} changes. The second set therefore deletes a file the first one created.
Installation_t Version(int a_nMinor) {
  // The same seed gives the same base binary on every call, so the versions differ only by the
  // Edited argument: 1.0 keeps the base, 1.1 uses 6 and 1.2 uses 7.
  const std::string game = Binary(20000, 1);
  Installation_t install{{{"version.id", "1." + std::to_string(a_nMinor) + "\r\n"},
                          {"QuorvexPatcher.exe", "patcher 1." + std::to_string(a_nMinor)},
                          {"cd_image/data/a.dat", Binary(8000, 2)},
                          {"cd_image/data/db/other.bin", "beside the database"}},
                         {{{1, 1}, "one"}, {{2, 2}, "two"}, {{1000001, 1}, Binary(30000, 4)}}};
  // Quorvex.exe differs in every version, so each set carries a file patch for it, which the
  // "Patching file 'Quorvex.exe'" status and log checks rely on.
  install.files["Quorvex.exe"] = a_nMinor == 0 ? game : Edited(game, 5 + a_nMinor);
  if (a_nMinor >= 1) {
    install.files["cd_image/data/b.dat"] = "new in 1.1";
    install.database[{3, 3}] = "three";
    // The large record keeps its 30000-byte base with an edit applied, so the resource patch holds
    // a changed record besides added and removed small ones.
    install.database[{1000001, 1}] = Edited(Binary(30000, 4), 9);
    install.database.erase({1, 1});
  }
  if (a_nMinor >= 2) {
    install.files["cd_image/data/a.dat"] = Edited(Binary(8000, 2), 3);
    install.files.erase("cd_image/data/b.dat");
    install.database[{2, 2}] = "two, changed";
  }
  return install;
}

// What a patch set leaves out, and what only the test installation has.
Tree Comparable(Tree a_tree) {
  // Drops paths that differ between a patched installation and a freshly written one for reasons
  // other than patch content. These are the set files, user data, the database files (compared
  // record by record through ReadDatabase instead) and the library that SetUp copies in.
  std::erase_if(a_tree, [](const auto& a_entry) {
    const std::string& path = a_entry.first;
    for (const char* prefix : {"Patches/", "appdata/", "cd_image/data/db/ResourceDatabase.", "patchw32.dll"})
      if (path.rfind(prefix, 0) == 0) return true;
    return false;
  });
  return a_tree;
}

// Expectations load texts from the patcher's own string table, so they follow it rather than
// repeating it.
std::string String(UINT a_nId) { return patcher::LoadPatcherString(a_nId); }

// The box text after a failed file patch: the library's error, the reinstall hint, then the
// support string.
std::string PatchFailed(const std::string& a_sError) {
  return "Patch Failed: " + a_sError + "\nYou might have to reinstall Quorvex Online to play.\n" +
         String(IDS_CONTACT_SUPPORT);
}

// The last box shown after the resource database patch fails, both after the rebuild question and
// when the resource patch file is absent.
const char* const kUnrecoverable =
    "An unrecoverable error occured during patching. You might have to reinstall Quorvex Online to play.";

// What DoPatching left in the window.
struct Outcome_t {
  // The defaults are the opposite of a clean finish for result, patching and entryRegistered, so a
  // run body that never reached its checks fails the success expectations.
  bool result = false;
  bool quit = false, patching = true, restartPending = false, delayedPatching = false;
  // The route as DoPatching left it: applied entries are gone, and entries not yet applied remain.
  std::vector<std::string> route;
  bool entryRegistered = true;
  // Both are read from the transcript in the order they were shown, after the window has closed.
  std::vector<std::string> boxes, statuses;
};

class DoPatchingTest : public ::testing::Test {
 protected:
  // The three versions and the two patch sets between them, made once.
  static void SetUpTestSuite() {
    s_pSets = new TempDir;
    for (int minor = 0; minor <= 2; ++minor)
      WriteInstallation(*s_pSets / ("1." + std::to_string(minor)), Version(minor));
    for (int minor = 0; minor < 2; ++minor) {
      const std::string from = *s_pSets / ("1." + std::to_string(minor));
      const std::string to = *s_pSets / ("1." + std::to_string(minor + 1));
      // ASSERT in a void function returns from it, so a failed first set stops the second from
      // being made.
      ASSERT_EQ(RunProgram("patchset --quiet --key " + TestKeys::Get().privateKey() + " " + from + " " + to + " " +
                           (*s_pSets / "sets")),
                0);
    }
  }
  static void TearDownTestSuite() {
    delete s_pSets;
    s_pSets = nullptr;
  }

  // Also called again by table tests: the installation goes back to 1.0.
  void SetUp() override {
    // Global UI state is shared across tests: renderer, queued answers and transcript are reset so
    // nothing carries over.
    ui::SetRenderer(nullptr);
    ui::CAnswerList::Instance().Clear();
    CTranscript::Instance().Clear();
    // The installation is rebuilt at 1.0, but appdata is kept. Only its PatchesUndo is emptied,
    // which lets table tests call SetUp again mid-test.
    for (const auto& entry : fs::directory_iterator(m_install.Root()))
      if (entry.path().filename() != "appdata") fs::remove_all(entry.path());
    fs::remove_all(GetUserDataPath() + "PatchesUndo");
    WriteInstallation(m_install.Root(), Version(0));
    // DoPatching loads the built library from the installation, so it has to be copied in each
    // time.
    fs::copy_file(QX_PATCHW32_DLL, m_install / "patchw32.dll");
    for (const char* stem : {"V1-0-V1-1", "V1-1-V1-2"})
      for (const std::string& extension : kExtensions) CopySetFile(std::string(stem) + "." + extension);
    // The log is cleared last so it holds only what the run under test writes.
    TestInstallation::ClearLog();
  }
  void TearDown() override {
    ui::CAnswerList::Instance().Clear();
    // A quit flag left set would make every later callback return null, stopping the next test's
    // patch at its first call.
    SetQuitRequested(false);
  }

  static std::string SetFile(const std::string& a_sName) { return *s_pSets / ("sets/" + a_sName); }
  void CopySetFile(const std::string& a_sName) {
    fs::create_directories(m_install / "Patches");
    // Overwrite lets a case copy a set again after an earlier case removed or damaged one of its
    // files.
    fs::copy_file(SetFile(a_sName), m_install / ("Patches/" + a_sName), fs::copy_options::overwrite_existing);
  }
  // The set files still in the installation's "Patches\".
  std::vector<std::string> PatchFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_install / "Patches"))
      if (entry.path().filename().string().rfind("V1-", 0) == 0) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Runs DoPatching once inside a patcher window. The second callable gives the dialog the route
  // and backup path (empty means no backup). The flags are read in the body while the dialog still
  // exists, and boxes and statuses are read once the window has returned.
  Outcome_t Apply(const std::vector<std::string>& a_route, const std::string& a_sBackupPath = "",
                  const std::function<void(CQuorvexPatcherDlg&)>& a_fnBefore = nullptr) {
    Outcome_t outcome;
    RunInPatcherWindow(
        [&](CQuorvexPatcherDlg& a_rDialog) {
          if (a_fnBefore) a_fnBefore(a_rDialog);
          outcome.result = a_rDialog.DoPatching();
          outcome.quit = IsQuitRequested();
          outcome.patching = PatcherDlgAccess::Patching(a_rDialog);
          outcome.restartPending = PatcherDlgAccess::RestartPending(a_rDialog);
          outcome.delayedPatching = PatcherDlgAccess::DelayedPatching(a_rDialog);
          outcome.route = PatcherDlgAccess::Inet(a_rDialog).GetRoute();
          // Null after DoPatching means the library's entry was released along with the library.
          outcome.entryRegistered = GetRTPatchEntry() != nullptr;
        },
        [&](CQuorvexPatcherDlg& a_rDialog) {
          // GetRoute returns a reference, so this assignment replaces the dialog's route.
          PatcherDlgAccess::Inet(a_rDialog).GetRoute() = a_route;
          PatcherDlgAccess::BackupPath(a_rDialog) = a_sBackupPath;
        });
    for (const auto& box : CTranscript::Instance().Entries(TranscriptKind::kMessageBox))
      outcome.boxes.push_back(box.text);
    for (const auto& s : CTranscript::Instance().Entries(TranscriptKind::kStatus)) outcome.statuses.push_back(s.text);
    return outcome;
  }

  static TempDir* s_pSets;
  TestInstallation m_install;
};

TempDir* DoPatchingTest::s_pSets = nullptr;

TEST_F(DoPatchingTest, TwoSetsBringTheInstallationToTheNewVersion) {
  // Both passes must give the same installation; only the backup folder's contents differ.
  for (const bool withBackup : {false, true}) {
    SCOPED_TRACE(withBackup ? "with a backup folder" : "without a backup folder");
    // The second pass needs the installation back at 1.0 after the first pass patched it to 1.2.
    SetUp();
    TempDir backupDir;
    const std::string backup = backupDir / "Backup";
    if (withBackup) fs::create_directories(backup);
    // Left-overs of an earlier application, which go.
    const std::string undo = GetUserDataPath() + "PatchesUndo";
    WriteFile(undo + "/old/a.dat", "a");
    WriteFile(undo + "/b.dat", "b");
    // On POSIX, removing a file depends on its folder's permissions, not the file's own, so this
    // read-only file still has to go.
    fs::permissions(undo + "/b.dat", fs::perms::owner_read);

    const auto closeRequest = [](CQuorvexPatcherDlg& a_rDialog) {
      a_rDialog.PostMessage(WM_CLOSE);  // refused while patches are applied
    };
    // The backup path ends in a backslash because file names are appended to it. The close request
    // is posted before DoPatching, so it arrives while patching and is refused; that refusal is
    // the source of the "abort" status and log line checked below.
    const Outcome_t outcome = Apply({kFirst, kSecond}, withBackup ? backup + "\\" : "", closeRequest);
    EXPECT_TRUE(outcome.result);
    EXPECT_THAT(outcome.route, IsEmpty());
    EXPECT_FALSE(outcome.quit || outcome.patching || outcome.restartPending || outcome.delayedPatching);
    EXPECT_FALSE(outcome.entryRegistered) << "the library's entry goes with the library";
    EXPECT_THAT(outcome.boxes, IsEmpty());

    EXPECT_EQ(Comparable(Snapshot(m_install.Root())), Comparable(Snapshot(*s_pSets / "1.2")));
    // Comparable leaves out the database files, so their records are compared here against version
    // 1.2.
    EXPECT_EQ(ReadDatabase(m_install / kDatabaseFile), Version(2).database);
    EXPECT_THAT(PatchFiles(), IsEmpty());
    // PatchesUndo is emptied but the folder itself stays.
    EXPECT_TRUE(fs::is_empty(undo));
    if (withBackup) {
      std::vector<std::string> kept;
      for (const auto& entry : fs::directory_iterator(backup)) kept.push_back(entry.path().filename().string());
      std::sort(kept.begin(), kept.end());
      // Four files per set for two sets make eight, plus Status.inf, for nine. Once sorted,
      // "Status.inf" comes first because 'S' sorts before 'v', and "v1-1-v1-2.SIG" comes last
      // because ".SIG" sorts after ".RES", ".RTP" and ".CHK".
      EXPECT_EQ(kept.size(), 9u);
      EXPECT_EQ(kept.back(), "v1-1-v1-2.SIG") << "named by the route's entry";
      EXPECT_EQ(ReadFile(fs::path(backup) / "Status.inf"), "3");
      EXPECT_EQ(ReadFile(fs::path(backup) / "v1-0-v1-1.RTP"), ReadFile(SetFile("V1-0-V1-1.RTP")));
    }

    EXPECT_THAT(outcome.statuses, Contains("Patching resource database ( v1-0-v1-1 )..."));
    EXPECT_THAT(outcome.statuses, Contains("Resource database patched successfully (from 'v1.1-v1.2.RES')"));
    EXPECT_THAT(outcome.statuses, Contains("YOU CAN NOT ABORT WHILE PATCHING!"));
    auto startsWith = [&](const std::string& a_sPrefix) {
      return std::any_of(outcome.statuses.begin(), outcome.statuses.end(),
                         [&](const std::string& s) { return s.rfind(a_sPrefix, 0) == 0; });
    };
    // Checked by prefix only, since the counts in these statuses vary from run to run.
    EXPECT_TRUE(startsWith("Patching resourcedatabase ( ")) << "the database's fraction callback";
    EXPECT_TRUE(startsWith("Patching file 'Quorvex.exe' ( ")) << ::testing::PrintToString(outcome.statuses);
    const std::string log = TestInstallation::LogText();
    EXPECT_THAT(log, HasSubstr("Resource database patched successfully (from 'v1.0-v1.1.RES')\n"));
    EXPECT_THAT(log, HasSubstr("RTPatch wants to patch "));
    EXPECT_THAT(log, HasSubstr("RTPatch patching file 'Quorvex.exe'\nPatched file OK.\n"));
    EXPECT_THAT(log, HasSubstr("User tried to abort while patching\n"));
    // No file was busy, so no rename was ever scheduled.
    EXPECT_THAT(log, Not(HasSubstr("Rename.ini")));
  }
}

TEST_F(DoPatchingTest, ASetThatCannotLeavePatchesStaysThere) {
  // A folder under the installation that the test never creates.
  const std::string missing = m_install / "No such folder";
  const struct {
    const char* name;
    std::string backup;
    bool readOnlyPatch;
    bool refusingBackup;
    std::vector<std::string> boxes;
    std::vector<std::string> stay;
    const char* log;
  } cases[] = {
      {"a backup folder that is not there", missing + "\\", false, false,
       {"Couldn't move the patchfile from " + m_install.Root().substr(0, m_install.Root().size() - 1) +
            "\\Patches\\v1-0-v1-1.RTP to " + missing + "\\v1-0-v1-1.RTP!"},
       {"V1-0-V1-1.CHK", "V1-0-V1-1.RES", "V1-0-V1-1.RTP", "V1-0-V1-1.SIG"}, ""},
      {"a backup folder that refuses files", m_install / "Refusing" + "\\", false, true, {},
       {"V1-0-V1-1.CHK", "V1-0-V1-1.RES", "V1-0-V1-1.RTP", "V1-0-V1-1.SIG"}, ""},
      {"a read-only patch file", "", true, false, {}, {"V1-0-V1-1.RTP"},
       "DoPatching(): Could not remove patchfile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Only the first set is present, so any set file still there afterwards comes from that one
    // hop.
    fs::remove_all(m_install / "Patches");
    for (const std::string& extension : kExtensions) CopySetFile("V1-0-V1-1." + extension);
    if (c.readOnlyPatch) fs::permissions(m_install / "Patches/V1-0-V1-1.RTP", fs::perms::owner_read);
    // Made in every case; only the refusing case names it as its backup folder.
    fs::create_directories(m_install / "Refusing");
    ImmutableFile refusing(m_install / "Refusing");
    // If the file system cannot make the folder refuse files, that case is skipped instead of
    // failing.
    if (c.refusingBackup && !refusing.IsSet()) continue;  // the file system cannot refuse

    const Outcome_t outcome = Apply({kFirst}, c.backup);
    EXPECT_TRUE(outcome.result) << "the set is applied";
    EXPECT_EQ(ReadFile(m_install / "version.id"), "1.1\r\n");
    EXPECT_THAT(outcome.route, IsEmpty());
    EXPECT_EQ(PatchFiles(), c.stay);
    if (c.boxes.empty()) {
      EXPECT_THAT(outcome.boxes, IsEmpty());
    } else {
      // A failed move shows four boxes; only the first has a fixed text to compare.
      ASSERT_EQ(outcome.boxes.size(), 4u);
      EXPECT_EQ(outcome.boxes[0], c.boxes[0]);
    }
    // HasSubstr("") matches any log, so cases whose log is "" check nothing here.
    EXPECT_THAT(TestInstallation::LogText(), HasSubstr(c.log));
    // Restored so the next SetUp can remove the file.
    if (c.readOnlyPatch) fs::permissions(m_install / "Patches/V1-0-V1-1.RTP", fs::perms::owner_all);
  }
}

TEST_F(DoPatchingTest, WhatTheLibraryReportsStopsTheRun) {
  const struct {
    const char* name;
    std::function<void(TestInstallation&)> damage;
    std::vector<std::string> boxes;
  } cases[] = {
      {"a file to patch is missing", [](TestInstallation& a_rInstall) { fs::remove(a_rInstall / "Quorvex.exe"); },
       {"Didn't find file to patch!", PatchFailed("Old File does not exist. Current file: \"Quorvex.exe\"")}},
      {"a damaged patch",
       [](TestInstallation& a_rInstall) {
         std::string patch = ReadFile(a_rInstall / "Patches/V1-0-V1-1.RTP");
         // Inverts the 16 bytes starting at the midpoint, so the library finds the patch damaged.
         for (std::size_t i = patch.size() / 2; i < patch.size() / 2 + 16; ++i) patch[i] = static_cast<char>(~patch[i]);
         WriteFile(a_rInstall / "Patches/V1-0-V1-1.RTP", patch);
       },
       {"Invalid patch file supplied.",
        PatchFailed("Patchfile is corrupted or not a real patchfile. Current file: \"tmp.dat\"")}},
      {"no file patch", [](TestInstallation& a_rInstall) { fs::remove(a_rInstall / "Patches/V1-0-V1-1.RTP"); },
       {PatchFailed("Can Not Find Patch File. Current file: \"tmp.dat\"")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Written before each run so that its removal after the failure can be checked.
    WriteFile(m_install / "Rename.ini", "[Rename]\r\n");
    c.damage(m_install);
    const Outcome_t outcome = Apply({kFirst, kSecond});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.boxes, c.boxes);
    EXPECT_TRUE(outcome.quit);
    EXPECT_FALSE(outcome.patching || outcome.restartPending || outcome.entryRegistered);
    // A stopped run keeps both entries so a later run starts again from the first.
    EXPECT_EQ(outcome.route, (std::vector<std::string>{kFirst, kSecond}));
    EXPECT_EQ(ReadFile(m_install / "version.id"), "1.0\r\n") << "the file patch changed nothing";
    EXPECT_FALSE(fs::exists(m_install / "Rename.ini"));
    const std::string log = TestInstallation::LogText();
    // The last box's text is followed directly by the removal of Rename.ini in the log.
    EXPECT_THAT(log, HasSubstr(c.boxes.back() + "\nRemoved Rename.ini.\n"));
    if (c.boxes.size() > 1) {
      EXPECT_THAT(log, HasSubstr(c.boxes.front() + "\n"));
    }
    // Both sets stay; the case that deleted the RTP has one file fewer.
    EXPECT_EQ(PatchFiles().size(), 8u - (std::string(c.name) == "no file patch" ? 1u : 0u)) << "the sets stay";
  }

  // The resource patch was applied before the file patch failed; once the
  // cause is gone, the next run applies the whole set again and arrives.
  SetUp();
  fs::remove(m_install / "Quorvex.exe");
  // The first attempt fails because Quorvex.exe is missing, after the resource patch was already
  // applied.
  ASSERT_FALSE(Apply({kFirst}).result);
  fs::copy_file(*s_pSets / "1.0/Quorvex.exe", m_install / "Quorvex.exe");
  const Outcome_t again = Apply({kFirst});
  EXPECT_TRUE(again.result);
  EXPECT_EQ(Comparable(Snapshot(m_install.Root())), Comparable(Snapshot(*s_pSets / "1.1")));
  EXPECT_EQ(ReadDatabase(m_install / kDatabaseFile), Version(1).database);
}

// A patcher file held open and locked stands for a running executable. The library cannot replace
// it, so it reports delayed patching and leaves the new content beside the old, listed in
// Rename.ini. The test then checks that the launcher carries out that rename.
TEST_F(DoPatchingTest, ABusyTargetLeavesItsRenameToTheLauncher) {
  // A running program holds its file as the game holds its own.
  const int held = ::open((m_install / "QuorvexPatcher.exe").c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_OFD_SETLK sets an open-file-description write lock without blocking. l_start and l_len stay
  // zero, so the lock covers the whole file.
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);

  const Outcome_t outcome = Apply({kFirst, kSecond});
  ::close(held);
  EXPECT_FALSE(outcome.result);
  EXPECT_TRUE(outcome.restartPending);
  EXPECT_TRUE(outcome.delayedPatching);
  EXPECT_FALSE(outcome.quit || outcome.patching || outcome.entryRegistered);
  EXPECT_EQ(outcome.route, (std::vector<std::string>{kFirst, kSecond})) << "the entry stays in the route";
  EXPECT_THAT(outcome.boxes, IsEmpty());
  // The first set is applied and disposed of; the run stops before the second.
  EXPECT_EQ(PatchFiles(), (std::vector<std::string>{"V1-1-V1-2.CHK", "V1-1-V1-2.RES", "V1-1-V1-2.RTP",
                                                     "V1-1-V1-2.SIG"}))
      << "the applied set is disposed of";
  EXPECT_EQ(ReadFile(m_install / "version.id"), "1.1\r\n");
  // The old patcher stays in place; its new content waits in "QuorvexPatcher.exe.rtpnew".
  EXPECT_EQ(ReadFile(m_install / "QuorvexPatcher.exe"), "patcher 1.0");
  EXPECT_THAT(ReadFile(m_install / "Rename.ini"), HasSubstr("QuorvexPatcher.exe.rtpnew=QuorvexPatcher.exe"));
  const std::string log = TestInstallation::LogText();
  EXPECT_THAT(log, HasSubstr("RtPatch reported DELAYED PATCHING. User should be notified of reboot for changes to "
                             "take effect.\n"));
  EXPECT_THAT(log, HasSubstr("Detected renaming of files. Stopping patcher to do renaming.\n"));

  // The launcher finishes the rename.
  PatcherProcess_c launcher(m_install.Root());
  // The environment variable makes the test launcher process Rename.ini; success is its exit
  // status 0.
  ASSERT_TRUE(launcher.Start("Quorvex.exe 1.2 /Automation", {"QX_LAUNCHER_RENAME=1"}, QX_TEST_LAUNCHER));
  EXPECT_EQ(launcher.Wait(), 0) << launcher.OutputText();
  EXPECT_EQ(ReadFile(m_install / "QuorvexPatcher.exe"), "patcher 1.1");
  EXPECT_FALSE(fs::exists(m_install / "Rename.ini"));
  EXPECT_FALSE(fs::exists(m_install / "QuorvexPatcher.exe.rtpnew"));
}

TEST_F(DoPatchingTest, ADamagedDatabaseIsOfferedOneRebuild) {
  for (const char* answer : {"Yes", "No"}) {
    SCOPED_TRACE(answer);
    SetUp();
    const fs::path data = m_install / kDatabaseFile;
    // The file keeps its size but every byte becomes zero.
    WriteFile(data, std::string(fs::file_size(data), '\0'));
    const std::string damaged = ReadFile(data);
    ui::CAnswerList::Instance().Set({answer});
    // Captured only to keep the rebuild's notes out of the test output; the text is discarded.
    testing::internal::CaptureStdout();  // the rebuild's notes
    const Outcome_t outcome = Apply({kFirst, kSecond});
    testing::internal::GetCapturedStdout();
    const std::string question =
        "There seems to be a problem with the database file. Would you like me to try to fix it?";
    // Either answer leads to the same two boxes, so the question is asked once and never again
    // after a rebuild.
    EXPECT_EQ(outcome.boxes, (std::vector<std::string>{question, kUnrecoverable})) << "asked once";
    EXPECT_EQ(std::count(outcome.statuses.begin(), outcome.statuses.end(),
                         "Trying to rebuild database. This might take a while. Please wait..."),
              std::string(answer) == "Yes" ? 1 : 0);
    EXPECT_THAT(outcome.statuses, Contains("PatchDatabase Failed (Error code : -10)"));
    EXPECT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.quit);
    EXPECT_FALSE(outcome.patching || outcome.entryRegistered);
    EXPECT_EQ(ReadFile(m_install / "version.id"), "1.0\r\n") << "no file was patched";
    // The database file stays byte for byte as damaged, with either answer.
    EXPECT_EQ(ReadFile(data), damaged);
    // No Rename.ini was written in this test, so the removal after the failure reports an error
    // instead.
    EXPECT_THAT(TestInstallation::LogText(),
                HasSubstr("PatchDatabase Failed (Error code : -10)\nCouldn't remove Rename.ini due to error 2\n"));
  }
}

TEST_F(DoPatchingTest, MissingPiecesStopBeforeAnythingChanges) {
  // The address the two library boxes name after "Please contact".
  const std::string support = "support@quorvex-online.com";
  const struct {
    const char* name;
    std::function<void(TestInstallation&)> take;
    std::vector<std::string> boxes;
    const char* status;
  } cases[] = {
      {"no resource database",
       [](TestInstallation& a_rInstall) {
         fs::remove(a_rInstall / kDatabaseFile);
         WriteFile(a_rInstall / "Rename.ini", "[Rename]\r\n");
       },
       {"The resource-database is missing from cd_image\\data\\db\\ !\nThis means that you have to reinstall and "
        "patch again."},
       ""},
      {"no patchw32.dll", [](TestInstallation& a_rInstall) { fs::remove(a_rInstall / "patchw32.dll"); },
       {"The 'patchw32.dll' is missing. Please contact " + support}, ""},
      {"a patchw32.dll without the entry",
       [](TestInstallation& a_rInstall) {
         fs::copy_file(QX_PATCHW32_WITHOUT_ENTRY, a_rInstall / "patchw32.dll", fs::copy_options::overwrite_existing);
       },
       {"The entrypoint in patchw32.dll was not found. Please contact " + support}, ""},
      {"no resource patch", [](TestInstallation& a_rInstall) { fs::remove(a_rInstall / "Patches/V1-0-V1-1.RES"); },
       {kUnrecoverable}, "PatchDatabase Failed (Error code : -1)\nCould not open patchfile!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.take(m_install);
    const Tree before = Snapshot(m_install.Root());
    const Outcome_t outcome = Apply({kFirst, kSecond});
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.boxes, c.boxes);
    EXPECT_TRUE(outcome.quit);
    EXPECT_FALSE(outcome.patching || outcome.entryRegistered);
    EXPECT_EQ(outcome.route, (std::vector<std::string>{kFirst, kSecond}));
    // An empty status string means the case checks no status.
    if (*c.status) {
      EXPECT_THAT(outcome.statuses, Contains(c.status));
    }
    // User data is left out on both sides, and Rename.ini is left out of the expected tree, since
    // a stopped run removes it.
    Tree after = Snapshot(m_install.Root());
    std::erase_if(after, [](const auto& a_entry) { return a_entry.first.rfind("appdata/", 0) == 0; });
    Tree expected = before;
    std::erase_if(expected, [](const auto& a_entry) {
      return a_entry.first.rfind("appdata/", 0) == 0 || a_entry.first == "Rename.ini";
    });
    EXPECT_EQ(Comparable(after), Comparable(expected)) << "nothing changed but Rename.ini";
  }
}

TEST_F(DoPatchingTest, AnEmptyRouteLoadsAndFreesTheLibraryOnly) {
  const Tree before = Snapshot(m_install.Root());
  // With no route entries, DoPatching only loads and frees the library, changes no file and still
  // succeeds.
  const Outcome_t outcome = Apply({});
  EXPECT_TRUE(outcome.result);
  EXPECT_FALSE(outcome.quit || outcome.patching || outcome.entryRegistered);
  EXPECT_EQ(Comparable(Snapshot(m_install.Root())), Comparable(before));
}

TEST_F(DoPatchingTest, PatchesUndoThatCannotBeEmptiedStopsTheRunInOrder) {
  const std::string stuck = GetUserDataPath() + "PatchesUndo/stuck.dat";
  WriteFile(stuck, "held");
  ImmutableFile immutable(stuck);
  // ImmutableFile reports whether the file system could make the file undeletable; if not, the
  // test cannot run.
  if (!immutable.IsSet()) GTEST_SKIP() << "this file system cannot make a file undeletable";
  WriteFile(GetUserDataPath() + "PatchesUndo/other.dat", "goes");

  const Outcome_t outcome = Apply({kFirst, kSecond});
  EXPECT_FALSE(outcome.result);
  EXPECT_TRUE(outcome.quit);
  EXPECT_FALSE(outcome.patching || outcome.restartPending || outcome.entryRegistered);
  // The first hop completes; the failure to empty PatchesUndo stops the run before the second.
  EXPECT_EQ(outcome.route, std::vector<std::string>{kSecond}) << "the first set is applied";
  EXPECT_EQ(ReadFile(m_install / "version.id"), "1.1\r\n");
  // The logged path is normalised, so the expectation normalises it the same way.
  EXPECT_THAT(TestInstallation::LogText(), HasSubstr("DoPatching(): Could not empty PatchesUndo: could not remove " +
                                                     fs::path(stuck).lexically_normal().string() + "\n"));
}

TEST_F(DoPatchingTest, TheLibraryCallbackTable) {
  // Static, so the pointers handed to the callback stay valid across the calls in the table.
  static DWORD s_nValue = 0;
  static char s_name[] = "cd_image\\data\\a.dat";
  const struct {
    UINT id;
    LPVOID parm;
    bool goesOn;
    const char* log;  // the line written, or ""
    const char* box;  // the box shown, or ""
  } cases[] = {
      {5, &s_nValue, true, "", ""},
      {6, &s_nValue, true, "RTPatch wants to patch 1234 files\n", ""},
      {7, s_name, true, "RTPatch patching file 'cd_image\\data\\a.dat'\n", ""},
      {8, nullptr, true, "Patched file OK.\n", ""},
      {12, nullptr, true, "", ""},
      {21, nullptr, true, "", ""},
      {26, nullptr, true,
       "RtPatch reported DELAYED PATCHING. User should be notified of reboot for changes to take effect.\n", ""},
      {99, nullptr, true, "RTPatchApply32() got ID 99\n", ""},
      {13, nullptr, false, "Didn't find file to patch!\n", "Didn't find file to patch!"},
      {14, nullptr, false, "Invalid patch file supplied.\n", "Invalid patch file supplied."},
  };
  RunInPatcherWindow([&](CQuorvexPatcherDlg& a_rDialog) {
    // The callback sets the position from the value passed for id 5, so the range is set first;
    // 1234 falls inside 0..32767.
    a_rDialog.GetProgressCtrl().SetRange32(0, 32767);
    PatcherDlgAccess::StatusSuffix(a_rDialog) = "from V1-0-V1-1.RTP";
    s_nValue = 1234;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      TestInstallation::ClearLog();
      CTranscript::Instance().Clear();
      // A null return asks the library to stop; any other value lets it go on.
      EXPECT_EQ(CQuorvexPatcherDlg::RTPatchCallback(c.id, c.parm) != nullptr, c.goesOn);
      EXPECT_EQ(TestInstallation::LogText(), c.log);
      const auto boxes = CTranscript::Instance().Entries(TranscriptKind::kMessageBox);
      EXPECT_EQ(boxes.size(), *c.box ? 1u : 0u);
      if (!boxes.empty()) {
        EXPECT_EQ(boxes[0].text, c.box);
      }
    }
    // Each value comes from one row of the table: position from id 5, total from id 6, done and
    // current file from id 7, and the restart flags from id 26.
    EXPECT_EQ(a_rDialog.GetProgressCtrl().GetPos(), 1234);
    EXPECT_EQ(PatcherDlgAccess::FilesTotal(a_rDialog), 1234);
    EXPECT_EQ(PatcherDlgAccess::FilesDone(a_rDialog), 1);
    EXPECT_EQ(PatcherDlgAccess::CurrentFile(a_rDialog), "cd_image\\data\\a.dat");
    // The status joins the current file, "( done / total )" and the status suffix, giving "( 1 /
    // 1234 )".
    EXPECT_EQ(a_rDialog.GetStatusText(), "Patching file 'cd_image\\data\\a.dat' ( 1 / 1234 ) from V1-0-V1-1.RTP");
    EXPECT_TRUE(PatcherDlgAccess::RestartPending(a_rDialog));
    EXPECT_TRUE(PatcherDlgAccess::DelayedPatching(a_rDialog));
    // Once the run must stop, every call asks the library to stop.
    SetQuitRequested(true);
    EXPECT_EQ(CQuorvexPatcherDlg::RTPatchCallback(5, &s_nValue), nullptr);
    EXPECT_EQ(CQuorvexPatcherDlg::RTPatchCallback(8, nullptr), nullptr);
  });
}

}  // namespace
}  // namespace qx::test
