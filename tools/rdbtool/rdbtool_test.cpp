// The rdbtool program as support staff use it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "patcher/resdb/resource_patch_format.h"
#include "patcher/resdb/resource_patch_test_support.h"
#include "tests/support/shell_command.h"
#include "tests/support/temp_dir.h"

namespace {

using ToolRun = qx::test::ShellResult_t;

// Runs rdbtool with `arguments` (shell words), in the folder `folder` if one
// is given; standard error goes to the output too.
ToolRun Tool(const std::string& arguments, const std::string& folder = "") {
  std::string command = std::string(QX_BINARY_DIR) + "/bin/rdbtool " + arguments + " 2>&1";
  if (!folder.empty()) command = "cd '" + folder + "' && " + command;
  return qx::test::RunShell(command);
}

TEST(RdbTool, HelpAndUsage) {
  ToolRun help = Tool("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: rdbtool COMMAND DATABASE"), std::string::npos);
  EXPECT_NE(help.out.find("rebuild DATABASE"), std::string::npos);
  EXPECT_EQ(Tool("").status, 2);
  EXPECT_EQ(Tool("frobnicate x").status, 2);
  EXPECT_EQ(Tool("get x 1").status, 2);
  EXPECT_EQ(Tool("get x 1 banana").status, 2);
  EXPECT_EQ(Tool("stamp x 300").status, 2);
}

TEST(RdbTool, StoresInspectsAndRepairs) {
  qx::test::TempDir dir;
  const std::string db = dir / "ResourceDatabase";
  std::ofstream(dir / "blob.bin", std::ios::binary) << std::string("hello\0world", 11);

  EXPECT_EQ(Tool("put " + db + " 1000001 7 " + (dir / "blob.bin")).status, 1);  // no pair yet
  EXPECT_FALSE(std::filesystem::exists(db + ".dat"));
  ASSERT_EQ(Tool("put --create " + db + " 1000001 7 " + (dir / "blob.bin")).status, 0);
  ASSERT_EQ(Tool("put " + db + ".dat 0x10 0xffffffff " + (dir / "blob.bin")).status, 0);
  ToolRun list = Tool("list " + db);
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "16 4294967295 11\n1000001 7 11\n");
  EXPECT_EQ(Tool("list " + db + " 16").out, "16 4294967295 11\n");
  ToolRun get = Tool("get " + db + " 1000001 7");
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(get.out, std::string("hello\0world", 11));
  EXPECT_EQ(Tool("get " + db + " 1000001 8").status, 1);

  ToolRun info = Tool("info " + db);
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("format stamp    145\n"), std::string::npos);
  EXPECT_NE(info.out.find("creation option set\n"), std::string::npos);
  EXPECT_NE(info.out.find("records         2\n"), std::string::npos);
  EXPECT_NE(info.out.find("index \"ItemIdx\""), std::string::npos);

  // An older-format pair for conversion tests.
  EXPECT_EQ(Tool("stamp " + db + " 144").out, "144\n");
  EXPECT_EQ(Tool("stamp " + db).out, "144\n");
  EXPECT_EQ(Tool("option " + db + " off").out, "off\n");

  ToolRun verify = Tool("verify " + db);
  EXPECT_EQ(verify.status, 0) << verify.out;
  EXPECT_NE(verify.out.find("verdict         sound"), std::string::npos);
  std::filesystem::resize_file(db + ".idx", 10);
  verify = Tool("verify " + db);
  EXPECT_EQ(verify.status, 1);
  EXPECT_NE(verify.out.find("problem"), std::string::npos);
  ToolRun rebuild = Tool("rebuild " + db);
  EXPECT_EQ(rebuild.status, 0) << rebuild.out;
  EXPECT_NE(rebuild.out.find("Rebuilding index file."), std::string::npos);
  EXPECT_NE(rebuild.out.find("records before 2, after 2; result 0"), std::string::npos);
  EXPECT_EQ(Tool("verify " + db).status, 0);

  EXPECT_EQ(Tool("delete " + db + " 16 4294967295").status, 0);
  EXPECT_EQ(Tool("delete " + db + " 16 4294967295").status, 1);
  EXPECT_EQ(Tool("list " + db).out, "1000001 7 11\n");
}

TEST(RdbTool, ComparesTwoPairsRecordByRecord) {
  qx::test::TempDir dir;
  std::ofstream(dir / "a.bin", std::ios::binary) << "alpha";
  std::ofstream(dir / "b.bin", std::ios::binary) << "beta";
  const std::string first = dir / "first";
  ASSERT_EQ(Tool("put --create " + first + " 1 1 " + (dir / "a.bin")).status, 0);
  ASSERT_EQ(Tool("put " + first + " 1 2 " + (dir / "b.bin")).status, 0);
  const struct {
    const char* name;
    std::vector<std::string> puts;  // TYPE INSTANCE FILE of the second pair
    int status;
    std::string out;
  } cases[] = {
      {"equal", {"1 1 a.bin", "1 2 b.bin"}, 0, "same: 2 records\n"},
      {"a blob differs", {"1 1 b.bin", "1 2 b.bin"}, 1, "different blobs: 1 1\n"},
      {"a record missing", {"1 1 a.bin"}, 1, "only in the first: 1 2\n"},
      {"a record more", {"1 1 a.bin", "1 2 b.bin", "0 7 a.bin"}, 1, "only in the second: 0 7\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string second = dir / ("second" + std::to_string(++n));
    for (const std::string& put : c.puts) {
      const std::size_t blank = put.rfind(' ');
      ASSERT_EQ(Tool("put --create " + second + " " + put.substr(0, blank) + " " + (dir / put.substr(blank + 1))).status, 0);
    }
    const ToolRun run = Tool("compare " + first + " " + second);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
  }
  EXPECT_EQ(Tool("compare " + first + " " + (dir / "missing")).status, 1);
  EXPECT_EQ(Tool("compare " + first).status, 2);
}

TEST(RdbTool, AppliesAResourcePatchAsThePatcherDoes) {
  qx::test::TempDir install;
  std::filesystem::create_directories(install / "cd_image/data/db");
  const std::string db = "cd_image/data/db/ResourceDatabase";
  std::ofstream(install / "a.bin", std::ios::binary) << "alpha";
  ASSERT_EQ(Tool("put --create " + db + " 1 1 a.bin", install.str()).status, 0);
  ASSERT_EQ(Tool("put " + db + " 1 2 a.bin", install.str()).status, 0);
  const std::string library = QX_BINARY_DIR "/bin/patchw32.dll";
  auto write = [&](const std::string& name, const std::string& bytes) {
    std::ofstream(install / name, std::ios::binary) << bytes;
  };
  write("good.res", qx::test::ResBytes()
                        .Header(ResourcePatchFormat::kVersionCurrent, 2, 1)
                        .Delete(1, 1)
                        .Word(1)
                        .StoreBlob(3, 3, "gamma")
                        .str());
  write("unknown.res", qx::test::ResBytes().Header(5, 0, 0).str());

  const struct {
    const char* name;
    std::string arguments;
    int status;
    std::string message;
  } refused[] = {
      {"no library in the working folder", "patch " + db + " good.res", 1, "cannot load patchw32.dll"},
      {"not a library", "patch " + db + " good.res a.bin", 1, "cannot load a.bin"},
      {"unknown format", "patch " + db + " unknown.res " + library, 1, "failed with code -2"},
      {"no patch", "patch " + db, 2, "patch needs PATCH"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const ToolRun run = Tool(c.arguments, install.str());
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    EXPECT_EQ(Tool("list " + db, install.str()).out, "1 1 5\n1 2 5\n") << "nothing changed";
  }
  const ToolRun applied = Tool("patch " + db + ".dat good.res " + library, install.str());
  EXPECT_EQ(applied.status, 0) << applied.out;
  EXPECT_EQ(Tool("list " + db, install.str()).out, "1 2 5\n3 3 5\n");
  EXPECT_EQ(Tool("get " + db + " 3 3", install.str()).out, "gamma");
}

}  // namespace
