/*
 * Tests the resume-status helpers, the window's PatchesPresent check, the logging of Rename.ini
 * removal and the backup-folder picker. All of them run against a temporary installation that
 * serves as the working folder. Each test is a table of cases checked in a loop, and the case name
 * goes into every failure message. SetUp and TearDown reset the shared user-interface singletons,
 * so scripted answers and recorded prompts never leak from one test into the next.
 */
#include "patcher/app/resume_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "patcher/app/patcher_dlg.h"
#include "platform/ui/answers.h"
#include "platform/ui/renderer.h"
#include "platform/ui/transcript.h"
#include "tests/support/test_installation.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using qx::test::ReadFile;
using qx::test::TestInstallation;
using qx::test::WriteFile;

class ResumeStatusTest : public ::testing::Test {
 protected:
  // Creates "Patches" because WriteStatus writes nothing when that folder is missing, and the
  // first test checks text that must actually reach the disk.
  void SetUp() override {
    qx::ui::SetRenderer(nullptr);
    qx::ui::CAnswerList::Instance().Clear();
    qx::ui::CTranscript::Instance().Clear();
    fs::create_directories(m_install / "Patches");
  }
  void TearDown() override { qx::ui::CAnswerList::Instance().Clear(); }

  TestInstallation m_install;
};

// WriteStatus stores the text exactly as given, with no line end appended, and this holds for the
// empty status too.
TEST_F(ResumeStatusTest, TheStatusIsOneLineWithoutLineEnd) {
  WriteStatus("3");
  EXPECT_EQ(ReadFile(m_install / "Patches/Status.inf"), "3");
  WriteStatus("");
  EXPECT_EQ(ReadFile(m_install / "Patches/Status.inf"), "");

  // Only the first line is kept, so "1\r\nmore" reads as "1". Bytes outside printable ASCII pass
  // through unchanged. A 100000-character line is cut to kMaxStatusLength (255) characters. A
  // folder in the file's place cannot be read, so it gives "".
  const struct {
    const char* name;
    std::string content;  // nullptr-like: see `folder`
    bool folder;
    std::string status;
  } cases[] = {
      {"written by the patcher", "2", false, "2"},
      {"with a line end", "1\r\nmore", false, "1"},
      {"empty", "", false, ""},
      {"garbage", "x\x01\xfe", false, "x\x01\xfe"},
      {"one huge line", std::string(100000, '9'), false, std::string(kMaxStatusLength, '9')},
      {"a folder in its place", "", true, ""},
  };
  // remove_all is used so that a folder left by the folder case is cleared as well as a plain
  // file.
  for (const auto& c : cases) {
    fs::remove_all(m_install / "Patches/Status.inf");
    if (c.folder) {
      fs::create_directories(m_install / "Patches/Status.inf");
    } else {
      WriteFile(m_install / "Patches/Status.inf", c.content);
    }
    EXPECT_EQ(ReadStatus(), c.status) << c.name;
  }
  fs::remove_all(m_install / "Patches/Status.inf");
  EXPECT_EQ(ReadStatus(), "") << "no file";

  // Without "Patches\" the status cannot be written: nothing happens.
  fs::remove_all(m_install / "Patches");
  // The check is only that the write does not recreate the folder it needs.
  WriteStatus("1");
  EXPECT_FALSE(fs::exists(m_install / "Patches"));
}

// Two ways give true. One is a status of "3", or any text comparing above it such as "9" or "x",
// together with Changes.txt. The other is, for target 15.2.0, all four extensions of
// "V15-1-0-V15-2-0." in any letter case. "2", "3" without notes, a missing extension, another
// target and no target all give false.
TEST_F(ResumeStatusTest, PatchesPresentWhenASetIsComplete) {
  const char* kSet = "Patches/V15-1-0-V15-2-0.";
  const struct {
    const char* name;
    const char* status;        // nullptr: no status file
    bool changes;              // "Patches\Changes.txt"
    const char* target;
    std::vector<std::string> files;  // of kSet, by extension
    bool present;
  } cases[] = {
      {"applying, with notes", "3", true, "", {}, true},
      {"a status above 3 counts as 3", "9", true, "", {}, true},
      {"any text above 3 counts as 3", "x", true, "", {}, true},
      {"downloaded is not enough", "2", true, "", {}, false},
      {"applying without notes", "3", false, "", {}, false},
      {"no status", nullptr, true, "", {}, false},
      {"the whole set for the target", nullptr, false, "15.2.0", {"RTP", "RES", "CHK", "SIG"}, true},
      {"letter case does not matter", nullptr, false, "15.2.0", {"rtp", "res", "chk", "sig"}, true},
      {"one file missing", nullptr, false, "15.2.0", {"RTP", "RES", "CHK"}, false},
      {"another target", nullptr, false, "15.3", {"RTP", "RES", "CHK", "SIG"}, false},
      {"no target", nullptr, false, "", {"RTP", "RES", "CHK", "SIG"}, false},
  };
  // The set's first version "V15-1-0" is expected to come from this installed version, which is
  // stored with a CR LF end.
  WriteFile(m_install / "version.id", "15.1.0\r\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recreated for every case so that files from an earlier case never count toward a set.
    fs::remove_all(m_install / "Patches");
    fs::create_directories(m_install / "Patches");
    if (c.status) WriteFile(m_install / "Patches/Status.inf", c.status);
    if (c.changes) WriteFile(m_install / "Patches/Changes.txt", "notes");
    for (const std::string& extension : c.files) WriteFile(m_install / (kSet + extension), "x");
    CQuorvexPatcherDlg dialog;
    dialog.SetTargetVersion(c.target);
    EXPECT_EQ(dialog.PatchesPresent(), c.present);
  }
}

// Error 2 is expected when the file is absent and error 5 when a folder of that name blocks
// removal. The folder itself is left in place.
TEST_F(ResumeStatusTest, RemovingRenameIniIsLogged) {
  const struct {
    const char* name;
    bool file, folder;
    const char* line;
  } cases[] = {
      {"present", true, false, "Removed Rename.ini.\n"},
      {"absent", false, false, "Couldn't remove Rename.ini due to error 2\n"},
      {"a folder of that name", false, true, "Couldn't remove Rename.ini due to error 5\n"},
  };
  for (const auto& c : cases) {
    // Cleared per case so that LogText holds exactly the one line that RemoveRenameIni writes.
    TestInstallation::ClearLog();
    fs::remove_all(m_install / "RENAME.INI");
    // The name is written in capitals, so each case expects the file to be found without regard to
    // letter case.
    if (c.file) WriteFile(m_install / "RENAME.INI", "[Rename]\r\n");
    if (c.folder) fs::create_directories(m_install / "RENAME.INI");
    RemoveRenameIni();
    EXPECT_EQ(TestInstallation::LogText(), c.line) << c.name;
    EXPECT_EQ(fs::exists(m_install / "RENAME.INI"), c.folder) << c.name;
  }
}

// An existing folder comes back with a trailing backslash, while "Cancel" and a folder that does
// not exist both give "". In every case the picker is shown exactly once, with the fixed title.
TEST_F(ResumeStatusTest, TheBackupFolderComesFromTheFolderPicker) {
  fs::create_directories(m_install / "Backup");
  const struct {
    std::string answer;
    std::string folder;
  } cases[] = {
      {m_install / "Backup", m_install / "Backup" + "\\"},
      {"Cancel", ""},
      {m_install / "no such folder", ""},
  };
  for (const auto& c : cases) {
    // The answer is queued and the transcript emptied before each call, so Entries sees only this
    // call's prompt.
    qx::ui::CAnswerList::Instance().Set({c.answer});
    qx::ui::CTranscript::Instance().Clear();
    EXPECT_EQ(AskBackupFolder(), c.folder) << c.answer;
    const auto asked = qx::ui::CTranscript::Instance().Entries(qx::ui::TranscriptKind::kFolder);
    // ASSERT rather than EXPECT, so asked[0] is never read when no prompt was recorded.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].text, "Select a folder to backup the patch to:");
  }
}

}  // namespace
