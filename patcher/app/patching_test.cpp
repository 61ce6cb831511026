/*
 * Tests the text RTPatchErrorText builds for known, unlisted and blank-named codes. The
 * EmptyFolder tests check that it empties a tree but keeps the folder, leaves the targets of links
 * untouched, treats a missing folder or a plain file as empty, never changes the working folder
 * while another thread watches, and reports the file it cannot delete.
 */
#include "patcher/app/patching.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/immutable_file.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace {

namespace fs = std::filesystem;
using qx::test::WriteFile;

TEST(RTPatchErrorTextTest, TableEntryAndTheCurrentFile) {
  const struct {
    DWORD code;
    std::string text;
  } cases[] = {
      {1, "Illegal Input Option. Current file: \"a.dat\""},
      {9, "Patchfile is corrupted or not a real patchfile. Current file: \"a.dat\""},
      {15, "Old File does not exist. Current file: \"a.dat\""},
      {16, "New File already exists. Current file: \"a.dat\""},
      {24, "New File already exists. Current file: \"a.dat\""},
      {36, "Old file not found. However, a file of the same name was found. No update done since file contents do "
           "not match. Current file: \"a.dat\""},
      {37, "Error opening error message file. Current file: \"a.dat\""},
      {0x8001, "Error patching file. Current file: \"a.dat\""},
      {8, "Patchfile is not compatible with the supplied patchw32.dll!\nThis is a programming error as the wrong "
          "version of patchw32.dll\n was used either when building the patch or when applying it.\nPlease report "
          "this to support@quorvex-online.com. Current file: \"a.dat\""},
      {0, ". Current file: \"a.dat\""},
      {38, ". Current file: \"a.dat\""},
      {0x8000, ". Current file: \"a.dat\""},
  };
  // Streaming the code into the failure message identifies which case broke.
  for (const auto& c : cases) EXPECT_EQ(RTPatchErrorText(c.code, "a.dat"), c.text) << c.code;
  // An empty current file still gets the quoted suffix.
  EXPECT_EQ(RTPatchErrorText(7, ""), "Error opening patchfile. Current file: \"\"");
}

TEST(EmptyFolderTest, EmptiesTheTreeAndKeepsTheFolder) {
  qx::test::TempDir dir;
  const fs::path undo = dir.path() / "PatchesUndo";
  WriteFile(undo / "a.dat", "x");
  WriteFile(undo / "sub" / "deeper" / "b.dat", "x");
  fs::create_directories(undo / "empty");
  WriteFile(undo / "locked.dat", "x");
  // This file can only be deleted through EmptyFolder's attribute-reset retry.
  fs::permissions(undo / "locked.dat", fs::perms::owner_read);  // read-only
  WriteFile(dir.path() / "outside" / "keep.dat", "x");
  fs::permissions(dir.path() / "outside" / "keep.dat", fs::perms::owner_read);
  // One link to a folder and one link to a read-only file. Neither target may lose its contents or
  // its attributes.
  fs::create_directory_symlink(dir.path() / "outside", undo / "link");
  fs::create_symlink(dir.path() / "outside" / "keep.dat", undo / "filelink");

  // The sentinel shows that a successful call leaves the output string untouched.
  std::string failed = "unchanged";
  // The trailing backslash checks that separators are trimmed before the search pattern is built.
  EXPECT_TRUE(EmptyFolder(undo.string() + "\\", &failed));
  EXPECT_EQ(failed, "unchanged");
  EXPECT_TRUE(fs::is_directory(undo));
  EXPECT_TRUE(fs::is_empty(undo));
  EXPECT_TRUE(fs::exists(dir.path() / "outside" / "keep.dat")) << "links are not followed";
  EXPECT_EQ(fs::status(dir.path() / "outside" / "keep.dat").permissions() & fs::perms::owner_write, fs::perms::none)
      << "what a link points to keeps its attributes";

  EXPECT_TRUE(EmptyFolder((dir.path() / "missing").string())) << "a missing folder is empty";
  WriteFile(dir.path() / "plain.txt", "x");
  // A path to a plain file must not be treated as a folder, and the file must survive.
  EXPECT_TRUE(EmptyFolder((dir.path() / "plain.txt").string()));
  EXPECT_TRUE(fs::exists(dir.path() / "plain.txt"));
}

TEST(EmptyFolderTest, NeverChangesTheWorkingFolder) {
  qx::test::TempDir dir;
  for (int i = 0; i < 300; ++i)
    WriteFile(dir.path() / "undo" / ("sub" + std::to_string(i % 7)) / std::to_string(i), "x");
  const fs::path before = fs::current_path();
  std::atomic<bool> done{false};
  std::atomic<int> changes{0};
  std::thread watcher([&] {
    char buffer[4096];
    while (!done) {
      // Any moment where getcwd fails or returns a different folder counts as a change.
      if (!::getcwd(buffer, sizeof buffer) || before != buffer) ++changes;
    }
  });
  EXPECT_TRUE(EmptyFolder((dir.path() / "undo").string()));
  done = true;
  watcher.join();
  EXPECT_EQ(changes, 0);
  EXPECT_TRUE(fs::is_empty(dir.path() / "undo"));
}

TEST(EmptyFolderTest, StopsAtAFileThatCannotBeDeleted) {
  qx::test::TempDir dir;
  const fs::path undo = dir.path() / "undo";
  WriteFile(undo / "a" / "stuck.dat", "x");
  WriteFile(undo / "b.dat", "x");
  qx::test::ImmutableFile stuck(undo / "a" / "stuck.dat");
  // The test needs a file that even the attribute-reset retry cannot delete.
  if (!stuck.IsSet()) GTEST_SKIP() << "this file system cannot make a file undeletable";
  std::string failed;
  EXPECT_FALSE(EmptyFolder(undo.string(), &failed));
  EXPECT_EQ(fs::path(failed), undo / "a" / "stuck.dat");
  // b.dat must survive, because the walk returns as soon as stuck.dat fails.
  EXPECT_TRUE(fs::exists(undo / "b.dat")) << "it stops at the first failure";
}

}  // namespace
