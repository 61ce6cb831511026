// The demo's server side as scripts/demo makes and proves it, with the built
// programs: the small demo data (four versions, keys, three signed patch sets
// laid out as a patch site), then "scripts/demo check", which verifies each
// set against its checksum list and signature, applies it by hand to a copy
// of 15.1 and compares the result with 15.4. Damage to the site or to the
// reference must make the check fail with the reason, never pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/shell_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"

namespace qx::test {
namespace {

namespace fs = std::filesystem;

using ScriptRun_t = ShellResult_t;

// Standard error goes to the output too.
ScriptRun_t Shell(const std::string& a_sCommand) { return RunShell(a_sCommand + " 2>&1"); }

// Runs scripts/demo from the source tree with QX_BUILD naming the build tree, so the script uses
// the built programs; the caller quotes its own path arguments, and Shell merges standard error
// into the output.
ScriptRun_t Demo(const std::string& a_sArguments) {
  return Shell("QX_BUILD='" QX_BINARY_DIR "' '" QX_SOURCE_DIR "/scripts/demo' " + a_sArguments);
}

// Both tests share one set of demo data, made once per suite; the damage cases work on copies, so
// the shared data stays as made.
class DemoCheckTest : public ::testing::Test {
 protected:
  // The small data, made once for the tests below.
  static void SetUpTestSuite() {
    s_dir = std::make_unique<TempDir>();
    // The result is kept rather than asserted here, so that SetUp can fail each test on its own
    // with the script's output.
    s_made = Demo("data '" + Data() + "' --small");
  }
  static void TearDownTestSuite() { s_dir.reset(); }
  static std::string Data() { return *s_dir / "data"; }

  // Stops each test at once if making the data failed, since every check below needs that data.
  void SetUp() override { ASSERT_EQ(s_made.status, 0) << s_made.out; }

  static std::unique_ptr<TempDir> s_dir;
  static ScriptRun_t s_made;
};

std::unique_ptr<TempDir> DemoCheckTest::s_dir;
ScriptRun_t DemoCheckTest::s_made;

TEST_F(DemoCheckTest, TheSignedSetsTurnACopyOf151Into154) {
  EXPECT_NE(s_made.out.find("patch set V15-3-V15-4: "), std::string::npos) << s_made.out;
  for (const char* file : {"site/map", "site/v15.1-v15.2/V15-1-V15-2.SIG", "site/v15.3-v15.4/V15-3-V15-4.RTP",
                           "versions/15.4/cd_image/data/launcher/varnok.pub", "site/news.html"})
    EXPECT_TRUE(fs::exists(Data() + "/" + file)) << file;
  // One line per patch set, naming the version it starts from and the version it makes; the three
  // lines chain 15.1 to 15.4.
  EXPECT_EQ(ReadFile(Data() + "/site/map"), "15.1 15.2\n15.2 15.3\n15.3 15.4\n");

  const ScriptRun_t check = Demo("check '" + Data() + "' --small");
  EXPECT_EQ(check.status, 0) << check.out;
  // The check run finds the data made in SetUpTestSuite and reuses it instead of making it again.
  EXPECT_NE(check.out.find("demo data: reusing"), std::string::npos) << "the data is made once: " << check.out;
  EXPECT_NE(check.out.find("demo check (the sets applied by hand, 15.1 -> 15.4 in "), std::string::npos) << check.out;
  // These counts belong to the small data made with --small.
  EXPECT_NE(check.out.find(": correct: all 286 files and 2036 database records equal the 15.4 reference"),
            std::string::npos)
      << check.out;
}

TEST_F(DemoCheckTest, DamageToTheSiteOrTheReferenceFailsTheCheck) {
  const bool haveOpenssl = Shell("command -v openssl").status == 0;
  const struct {
    const char* name;
    std::function<void(const std::string& data)> damage;
    std::string message;
  } cases[] = {
      {"a flipped byte in a served file patch",
       [](const std::string& data) {
         const std::string rtp = data + "/site/v15.2-v15.3/V15-2-V15-3.RTP";
         std::string bytes = ReadFile(rtp);
         // Flips bit 0x20 of the middle byte: for a 1000-byte patch, byte 500 changes.
         bytes[bytes.size() / 2] ^= 0x20;
         fs::remove(rtp);
         WriteFile(rtp, bytes);
       },
       "NOT correct: the files of v15.2-v15.3 do not match its checksum list"},
      {"a checksum list changed after signing",
       [](const std::string& data) {
         const std::string chk = data + "/site/v15.1-v15.2/V15-1-V15-2.CHK";
         const std::string text = ReadFile(chk);
         fs::remove(chk);
         // The checksum list now differs from the text that was signed, so the signature check
         // rejects it.
         WriteFile(chk, text + "# one more line\r\n");
       },
       "NOT correct: the signature of v15.1-v15.2 does not verify"},
      {"a reference file that the sets do not make",
       [](const std::string& data) {
         const std::string file = data + "/versions/15.4/cd_image/data/textures.pak";
         std::string bytes = ReadFile(file);
         // The sets never make this change, so exactly one reference file differs from the result.
         bytes[0] ^= 1;
         fs::remove(file);
         WriteFile(file, bytes);
       },
       "NOT correct: files that differ from the reference (1): cd_image/data/textures.pak"},
      {"a reference record that the sets do not make",
       [](const std::string& data) {
         const std::string tool = "'" QX_BINARY_DIR "/bin/rdbtool' ";
         const std::string db = "'" + data + "/versions/15.4/cd_image/data/db/ResourceDatabase' ";
         // Each listed line starts with the type and a space; the first line gives one existing
         // record.
         const ScriptRun_t first = Shell(tool + "list " + db + "1000002 | head -n 1");
         ASSERT_EQ(first.out.rfind("1000002 ", 0), 0u) << first.out;
         // 8 is the length of "1000002 ", so a line "1000002 17 …" gives instance "17".
         const std::string instance = first.out.substr(8, first.out.find(' ', 8) - 8);
         ASSERT_EQ(Shell(tool + "delete " + db + "1000002 " + instance).status, 0);
       },
       "NOT correct: the resource database differs (only in the first: 1000002 "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!haveOpenssl && std::string(c.name).find("after signing") != std::string::npos) continue;
    // Copies are named case1, case2 and so on; n counts only the cases that run.
    const std::string copy = *s_dir / ("case" + std::to_string(++n));
    // Each case damages its own full copy, so the shared data stays whole for later cases.
    ASSERT_EQ(Shell("cp -a '" + Data() + "' '" + copy + "'").status, 0);
    c.damage(copy);
    const ScriptRun_t check = Demo("check '" + copy + "' --small");
    // Status 1 with the expected reason shows the check caught this damage, rather than failing
    // for some other cause.
    EXPECT_EQ(check.status, 1) << check.out;
    EXPECT_NE(check.out.find(c.message), std::string::npos) << check.out;
    // Each copy is removed once its case is done.
    fs::remove_all(copy);
  }
}

}  // namespace
}  // namespace qx::test
