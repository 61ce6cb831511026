// Two installations -> "qxauthor patchset" -> the set applied to a copy of the
// old installation as the patch run applies it: the resource patch with
// PatchDatabase, the file patch through the loaded patchw32.dll. The result
// must equal the new installation, file for file and record for record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "patcher/integrity/file_digest.h"
#include "patcher/integrity/signature.h"
#include "patcher/resdb/resource_patch.h"
#include "patcher/resdb/rtpatch_entry.h"
#include "platform/os/library.h"
#include "platform/ui/answers.h"
#include "platform/ui/renderer.h"
#include "platform/ui/transcript.h"
#include "tests/patchset/patchset_test_support.h"
#include "tests/support/process_state.h"
#include "tests/support/test_installation.h"

namespace qx::test {
namespace {

using rtpatch::testing::Binary;
using rtpatch::testing::Edited;
using rtpatch::testing::Snapshot;

// Names the callback reports with kCallbackFileName are collected here. The test clears it before
// each patch run and then counts the "tmp.dat" entries, so it covers both PatchDatabase's binary
// entries and the file patch.
std::vector<std::string> s_patchedFiles;
// Answers the missing-file and invalid-patch notices with nullptr. Every other notice gets a
// non-null pointer to a static buffer, which outlives each call.
LPVOID Callback(UINT a_nId, LPVOID a_pParm) {
  static char go[] = "";
  if (a_nId == rtpatch::kCallbackFileName) s_patchedFiles.push_back(static_cast<const char*>(a_pParm));
  if (a_nId == rtpatch::kCallbackMissingFile || a_nId == rtpatch::kCallbackInvalidPatch) return nullptr;
  return go;
}

Installation_t OldInstallation() {
  return {
      {{"version.id", "15.1\r\n"},
       {"Quorvex.exe", Binary(30000, 1)},
       {"cd_image/data/a.dat", Binary(8000, 2)},
       {"cd_image/data/gone.txt", "bye"},
       {"cd_image/data/db/other.bin", "beside the database"},
       {"Patches/leftover.txt", "old"}},
      {{{1, 1}, "deleted later"},
       {{1, 2}, "unchanged"},
       {{2, 1}, Binary(20000, 3)},
       {{1000001, 1}, Binary(60000, 4)},
       {{1000009, 3}, "will be gone"},
       {{1000010, 4}, "same"},
       {{1000026, 5}, Binary(3000, 5)},
       {{1000020, 10}, TemplateRecord(1000020, 10, "old template")},
       {{1000020, 13}, "not a template"},
       {{1040005, 11}, TemplateRecord(1040005, 11, "unchanged template")},
       {{1040005, 12}, TemplateRecord(1040005, 12, "deleted template")}},
  };
}

// The new side adds records, including an empty one at (3, 3) and a template record holding 32767
// 'm' characters. It also adds QuorvexPatcher.exe and new/b.dat, and changes Patches/leftover.txt,
// a file the patch set must not touch.
Installation_t NewInstallation() {
  return {
      {{"version.id", "15.2\r\n"},
       {"Quorvex.exe", Edited(Binary(30000, 1), 6)},
       {"QuorvexPatcher.exe", "the next patcher"},
       {"cd_image/data/a.dat", Binary(8000, 2)},
       {"cd_image/data/new/b.dat", "a new file"},
       {"cd_image/data/db/other.bin", "beside the database"},
       {"Patches/leftover.txt", "never part of a patch"}},
      {{{1, 2}, "unchanged"},
       {{2, 1}, Edited(Binary(20000, 3), 7)},
       {{3, 3}, ""},
       {{4, 4}, "z"},
       {{1000001, 1}, Edited(Binary(60000, 4), 8)},
       {{1000001, 7}, Binary(5000, 9)},
       {{1000010, 4}, "same"},
       {{1000026, 5}, ""},
       {{1000020, 0}, TemplateRecord(1000020, 0, "template zero")},
       {{1000020, 10}, TemplateRecord(1000020, 10, "new template, longer")},
       {{1000020, 13}, "still not a template"},
       {{1000020, 14}, TemplateRecord(1000020, 14, std::string(32767, 'm'))},
       {{1040005, 11}, TemplateRecord(1040005, 11, "unchanged template")},
       {{1040005, 15}, TemplateRecord(1040005, 15, "")}},
  };
}

// A tree without what the patch set does not carry.
Tree Comparable(Tree a_tree) {
  // Each `rfind(prefix, 0) == 0` is a starts-with test, and it is case-sensitive. The Patches
  // folder differs on purpose: leftover.txt reads "old" on one side and something else on the
  // other, and the patched copy also holds the set itself. The database files are compared record
  // by record instead.
  std::erase_if(a_tree, [](const auto& entry) {
    const std::string& path = entry.first;
    return path.rfind("Patches/", 0) == 0 || path.rfind("appdata/", 0) == 0 ||
           path.rfind("cd_image/data/db/ResourceDatabase.", 0) == 0;
  });
  return a_tree;
}

// Both source trees are written once per test into m_trees, after the base fixture's own SetUp.
class PatchsetE2eTest : public ProcessStateTest {
 protected:
  void SetUp() override {
    ProcessStateTest::SetUp();
    WriteInstallation(m_trees / "old", OldInstallation());
    WriteInstallation(m_trees / "new", NewInstallation());
  }

  // Holds old, new and every output folder, so they all live exactly as long as the fixture.
  TempDir m_trees;
};

TEST_F(PatchsetE2eTest, AppliedSetTurnsTheOldInstallationIntoTheNewOne) {
  // The whole build-and-apply round is run once per format.
  const std::string formats[] = {"988536", "988534"};
  for (const std::string& format : formats) {
    SCOPED_TRACE("format " + format);
    // Each format gets its own output folder, so the second run never meets the first run's set.
    const std::string out = m_trees / ("set-" + format);
    // Runs the built program through std::system, not the in-process RunAuthor. Exit status 0 is
    // required before anything is inspected.
    ASSERT_EQ(RunProgram("patchset --quiet --format " + format + " --key " + TestKeys::Get().privateKey() + " " +
                         (m_trees / "old") + " " + (m_trees / "new") + " " + out),
              0);
    const Tree set = Snapshot(out);
    ASSERT_EQ(set.size(), 4u);
    // The stem comes from the two version.id files: "15.1" becomes "V15-1" and "15.2" becomes
    // "V15-2", joined as V15-1-V15-2.
    for (const char* extension : {"RTP", "RES", "CHK", "SIG"})
      EXPECT_EQ(set.count(std::string("V15-1-V15-2.") + extension), 1u) << extension;
    // A starts-with check: the checksum list must open with its header line and then the RTP
    // file's entry.
    EXPECT_EQ(set.at("V15-1-V15-2.CHK").rfind("# checksums of v15.1-v15.2\r\nV15-1-V15-2.RTP:", 0), 0u);

    // A fresh copy of the old installation, with the set dropped into its Patches folder as a
    // download would leave it.
    TestInstallation install;
    WriteInstallation(install.Root(), OldInstallation());
    std::filesystem::create_directories(install / "Patches");
    for (const auto& [name, content] : set) WriteFile(install / ("Patches/" + name), content);

    // The patch download's checks, as the patcher makes them.
    EXPECT_TRUE(VerifyFileSignature(TestKeys::Get().publicKey().c_str(), "Patches\\V15-1-V15-2.CHK",
                                    "Patches\\V15-1-V15-2.SIG"));
    // Both checks use relative, backslash-separated paths, the form the patcher passes.
    EXPECT_TRUE(CheckFileDigests("Patches\\V15-1-V15-2.CHK"));

    // The patch run: the library loaded, its entry registered for PatchDatabase.
    HMODULE library = LoadLibraryA(QX_BINARY_DIR "/bin/patchw32.dll");
    ASSERT_NE(library, nullptr);
    // The lookup uses the decorated stdcall export name, "@12" included.
    auto apply = reinterpret_cast<RTPATCHAPPLY32_FN>(GetProcAddress(library, "RTPatchApply32@12"));
    ASSERT_NE(apply, nullptr);
    // PatchDatabase routes binary-patch entries through the registered entry. It must therefore be
    // set before the database patch, and cleared before FreeLibrary so no pointer into the
    // unloaded library is left behind.
    SetRTPatchEntry(apply, &Callback);
    // Cleared so the count below reflects only this format's run.
    s_patchedFiles.clear();
    // The captured stderr is read and discarded, keeping the database engine's output out of the
    // test log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(PatchDatabase("cd_image\\data\\db\\ResourceDatabase.dat", "Patches\\V15-1-V15-2.res"), 0);
    testing::internal::GetCapturedStderr();
    // Binary-patch entries went through the library, one "tmp.dat" each.
    EXPECT_EQ(std::count(s_patchedFiles.begin(), s_patchedFiles.end(), "tmp.dat"), format == "988536" ? 3 : 0);
    // The file patch is applied after the resource patch, with the same callback and a third
    // argument of 1; 0 means success.
    EXPECT_EQ(apply("Patches\\V15-1-V15-2.rtp", &Callback, 1), 0u);
    SetRTPatchEntry(nullptr, nullptr);
    FreeLibrary(library);

    // A clean run writes nothing to the installation log and raises no message box.
    EXPECT_EQ(TestInstallation::LogText(), "");
    EXPECT_TRUE(ui::CTranscript::Instance().Entries(ui::TranscriptKind::kMessageBox).empty());
    // Both sides are filtered the same way. For example, leftover.txt ("old" against "never part
    // of a patch") drops out, while gone.txt must be gone and b.dat present.
    EXPECT_EQ(Comparable(Snapshot(install.Root())), Comparable(Snapshot(m_trees / "new")));
    // The patched database must hold exactly the new table's records, empty and long ones
    // included.
    EXPECT_EQ(ReadDatabase(install / kDatabaseFile), NewInstallation().database);
    // Neither scratch file may remain in the installation root after both patches.
    EXPECT_FALSE(std::filesystem::exists(install / "tmp.dat"));
    EXPECT_FALSE(std::filesystem::exists(install / "patch.rtp"));
  }
}

// Every case shares one OUT path and expects it never to exist. A case that created it would make
// every later case fail too.
TEST_F(PatchsetE2eTest, EveryInputIsCheckedBeforeAnyWorkAndNothingIsLeft) {
  const std::string key = TestKeys::Get().privateKey();
  const std::string old = m_trees / "old", fresh = m_trees / "new";
  // "15.1" without CRLF still equals the old "15.1\r\n", as the expected "both hold version 15.1"
  // shows.
  WriteFile(m_trees / "same/version.id", "15.1");
  WriteFile(m_trees / "blank/version.id", "15 1\n");
  WriteFile(m_trees / "empty/version.id", "\r\n");
  // This tree has a version but no database, because WriteFile is used here, not
  // WriteInstallation.
  WriteFile(m_trees / "nodb/version.id", "16");
  WriteFile(m_trees / "noid/file.txt", "no version.id here");
  WriteFile(m_trees / "afile", "x");
  const struct {
    const char* name;
    author::Args args;  // after "patchset"; OUT is appended
    // Status 1 marks a refused input; status 2 marks a usage error, such as a missing --key or an
    // unknown --format.
    int status;
    std::string message;
  } cases[] = {
      {"same version", {"--key", key, old, m_trees / "same"}, 1, "both hold version 15.1"},
      {"version with a blank", {"--key", key, old, m_trees / "blank"}, 1, "holds a blank"},
      {"empty version", {"--key", key, old, m_trees / "empty"}, 1, "names no version"},
      {"no version.id", {"--key", key, old, m_trees / "noid"}, 1, "noid/version.id"},
      {"NEW missing", {"--key", key, old, m_trees / "none"}, 1, "NEW " + (m_trees / "none") + " does not exist"},
      {"OLD a file", {"--key", key, m_trees / "afile", fresh}, 1, "is not a folder"},
      {"database only in OLD", {"--key", key, old, m_trees / "nodb"}, 1, "has no cd_image/data/db/ResourceDatabase.dat"},
      {"public key", {"--key", TestKeys::Get().publicKey(), old, fresh}, 1,
       TestKeys::Get().publicKey() + " is a public key; patchset needs the private key file made by 'qxauthor keygen'"},
      {"not a key", {"--key", old + "/version.id", old, fresh}, 1, "is not an RSA private key"},
      {"no key file", {"--key", m_trees / "none.key", old, fresh}, 1, "cannot open " + (m_trees / "none.key")},
      {"exclude outside", {"--key", key, "--exclude", "../x", old, fresh}, 1, "a path inside the installation"},
      {"no key", {old, fresh}, 2, "wants --key"},
      {"unknown format", {"--key", key, "--format", "988537", old, fresh}, 2, "--format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are built as "patchset", then the case's own arguments, then OUT last.
    author::Args args = {"patchset"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(m_trees / "out");
    const AuthorResult_t r = Author(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(std::filesystem::exists(m_trees / "out")) << "refused before any work";
  }
  // OUT that exists as a plain file is refused, not overwritten.
  WriteFile(m_trees / "out-file", "");
  const AuthorResult_t r = Author({"patchset", "--key", key, old, fresh, m_trees / "out-file"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("OUTDIR " + (m_trees / "out-file") + " is not a folder"), std::string::npos) << r.err;
}

TEST_F(PatchsetE2eTest, AFailureDuringTheWorkLeavesNoPartialSet) {
  // The resource patch fails after the file patch is made: record (1000020, 0)
  // can only travel as an item template.
  Installation_t bad = NewInstallation();
  // Swapping a template for plain text makes the resource patch fail only after the file patch has
  // already been made.
  bad.database[{1000020, 0}] = "not a template";
  WriteInstallation(m_trees / "bad", bad);
  const std::string key = TestKeys::Get().privateKey();
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "OUTDIR holds an earlier set" : "OUTDIR is new");
    const std::string out = m_trees / (existing ? "out-existing" : "out-new");
    if (existing) {
      // First a genuine set plus a foreign file, to show a later failure removes neither.
      ASSERT_EQ(Author({"patchset", "-q", "--key", key, m_trees / "old", m_trees / "new", out}).status, 0);
      WriteFile(out + "/notes.txt", "mine");
    }
    const Tree before = existing ? Snapshot(out) : Tree{};
    const AuthorResult_t r = Author({"patchset", "-q", "--key", key, m_trees / "old", m_trees / "bad", out});
    EXPECT_EQ(r.status, 1);
    // The error must name the offending record by its pair.
    EXPECT_NE(r.err.find("(1000020, 0)"), std::string::npos) << r.err;
    if (existing) {
      EXPECT_EQ(Snapshot(out), before) << "the earlier set and other files are as they were";
    } else {
      EXPECT_FALSE(std::filesystem::exists(out)) << "no set, no scratch, no folder of ours";
    }
  }
}

TEST_F(PatchsetE2eTest, ExcludedPathsStayOutOfTheFilePatch) {
  const std::string out = m_trees / "set";
  // The exclusion is given in uppercase with backslashes, yet it must still keep out the
  // lowercase, slash-separated cd_image/data/new/b.dat.
  ASSERT_EQ(Author({"patchset", "--quiet", "--exclude", "CD_IMAGE\\data\\new", "--key", TestKeys::Get().privateKey(),
                    m_trees / "old", m_trees / "new", out})
                .status,
            0);
  // Apply the file patch alone and look at what it touched.
  TempDir copy;
  // Only the files are written, without a database, because only the RTP is applied here.
  WriteTree(copy.str(), OldInstallation().files);
  const AuthorResult_t r = Author({"apply", out + "/V15-1-V15-2.RTP", copy.str()});
  ASSERT_EQ(r.status, 0) << r.err;
  const Tree result = Snapshot(copy.str());
  EXPECT_EQ(result.count("cd_image/data/new/b.dat"), 0u);
  // Patches/leftover.txt keeps its old text, because the Patches folder is never part of the file
  // patch.
  EXPECT_EQ(result.at("Patches/leftover.txt"), "old");
  // version.id must still be updated, so the exclusion removed only the one folder.
  EXPECT_EQ(result.at("version.id"), "15.2\r\n");
}

TEST_F(PatchsetE2eTest, VerifyJudgesEachSetAsThePatcherWould) {
  const std::string set = m_trees / "set";
  ASSERT_EQ(Author({"patchset", "--quiet", "--key", TestKeys::Get().privateKey(), m_trees / "old", m_trees / "new",
                    set})
                .status,
            0);
  const Tree genuine = Snapshot(set);
  const std::string otherPublic = m_trees / "other.pub", otherPrivate = m_trees / "other.key";
  // A second key pair, used to check that a signature made with the test key fails under another
  // public key.
  ASSERT_EQ(Author({"keygen", "--public", otherPublic, "--private", otherPrivate, "--bits", "1024"}).status, 0);

  using Change = void (*)(Tree&);
  const struct {
    const char* name;
    Change change;  // made to the genuine set
    bool wrongKey;
    std::string line;  // what verify says of the set
  } cases[] = {
      {"genuine", [](Tree&) {}, false, "V15-1-V15-2: ok"},
      {"tampered RTP", [](Tree& t) { t["V15-1-V15-2.RTP"][100] ^= 1; }, false,
       "V15-1-V15-2.RTP does not match its digest in "},
      {"forged list",
       [](Tree& t) {
         std::string& list = t["V15-1-V15-2.CHK"];
         // Toggles the third-from-last character between '0' and '1'; any other character becomes
         // '0'. Either way the list changes after signing.
         list[list.size() - 3] = list[list.size() - 3] == '0' ? '1' : '0';
       },
       false, "V15-1-V15-2.SIG does not hold a valid signature of "},
      {"the genuine list of another set",
       [](Tree& t) {
         Tree renamed;
         // Keeps each extension and swaps the stem. For example, "V15-1-V15-2.RTP": find('.')
         // gives 11, so the new name is "V15-2-V15-3.RTP". The list inside still names the old
         // files.
         for (const auto& [name, content] : t) renamed["V15-2-V15-3" + name.substr(name.find('.'))] = content;
         t = renamed;
       },
       false, "names 'V15-1-V15-2.RTP', which is not a file of the set V15-2-V15-3"},
      {"missing SIG", [](Tree& t) { t.erase("V15-1-V15-2.SIG"); }, false, "incomplete: V15-1-V15-2.SIG missing"},
      {"wrong key", [](Tree&) {}, true, "(the list was changed after it was signed, or signed with another key)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = m_trees / "check";
    // Emptied before each case so files from an earlier case, such as the renamed set, don't
    // remain in the folder.
    std::filesystem::remove_all(folder);
    Tree files = genuine;
    c.change(files);
    WriteTree(folder, files);
    const AuthorResult_t r =
        Author({"verify", folder, "--key", c.wrongKey ? otherPublic : TestKeys::Get().publicKey()});
    // Only the untouched set with the right key may pass.
    const bool ok = std::string(c.name) == "genuine";
    EXPECT_EQ(r.status, ok ? 0 : 1) << r.err;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    // ": ok" must appear in the output exactly when the set is genuine.
    EXPECT_EQ(r.out.find(": ok") != std::string::npos, ok) << r.out;
    // Verify must leave the folder byte for byte as it was written.
    EXPECT_EQ(Snapshot(folder), files) << "verify changes nothing";
  }

  // Inputs are checked before any set is looked at.
  const struct {
    const char* name;
    author::Args args;
    std::string message;
  } refused[] = {
      {"private key", {"verify", set, "--key", TestKeys::Get().privateKey()},
       TestKeys::Get().privateKey() + " is a private key; verify needs the public key file"},
      {"no folder", {"verify", m_trees / "none", "--key", TestKeys::Get().publicKey()}, "is not a folder"},
      {"no key", {"verify", set}, "wants SETS_DIR --key PUBLIC"},
  };
  // All refusals exit with status 2 and write nothing to stdout.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const AuthorResult_t result = Author(r.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
  }
}

}  // namespace
}  // namespace qx::test
