/*
 * Table tests that pin down how SplitCommandLine cuts a line with a limit of four parts, and how
 * ReadPatcherCommandLine derives each field, including the odd edges of quoting.
 */
#include "patcher/app/command_line_split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Parts = std::vector<std::string>;

// Trace of "a \"b c\"d\" e": the quote before b opens a part, the quote after c is followed by d
// and stays, and the quote before the blank closes the part, giving b c"d. Without that last
// quote, "a \"b c\"d" ends with its quote still open and gives no parts at all.
TEST(SplitCommandLineTest, CutsLinesAsTheLauncherWritesThem) {
  const struct {
    const char* name;
    std::string line;
    Parts parts;
  } cases[] = {
      {"empty line", "", {}},
      {"blanks only give one empty part", "   ", {""}},
      {"program only", "QuorvexPatcher.exe", {"QuorvexPatcher.exe"}},
      {"quoted program and version", "\"C:\\Quorvex Online\\QuorvexPatcher.exe\" 15.9.2",
       {"C:\\Quorvex Online\\QuorvexPatcher.exe", "15.9.2"}},
      {"the rest of the line is the last part", "a b c d e", {"a", "b", "c", "d e"}},
      {"a quote not followed by a blank stays in the part", "a \"b c\"d\" e", {"a", "b c\"d", "e"}},
      {"a quote that stays in its part leaves the opening quote open", "a \"b c\"d", {}},
      {"leading blanks are skipped", " \t a b", {"a", "b"}},
      {"every ASCII blank separates", "a\tb\nc\r", {"a", "b", "c", ""}},
      {"bytes above 0x7f are no blanks", "a\xa0" "b", {"a\xa0" "b"}},
      {"a trailing blank gives an empty last part", "QuorvexPatcher.exe 15.2 ", {"QuorvexPatcher.exe", "15.2", ""}},
      {"a closing quote at the end gives an empty last part", "p \"15.2\"", {"p", "15.2", ""}},
      {"quoted program with nothing after it", "\"C:\\Q\\QuorvexPatcher.exe\"", {"C:\\Q\\QuorvexPatcher.exe", ""}},
      {"unclosed quote", "p \"15.2 1", {}},
      {"unclosed quote in the program", "\"C:\\Q\\p.exe 15.2", {}},
      {"quote glued to the end of an unquoted part", "p 15.2\"", {}},
      {"quote inside an unquoted part", "p 15\"2 x", {"p", "15\"2", "x"}},
      {"automation and quoted backup folder", "p 15.2 1 \"D:\\Backup\"", {"p", "15.2", "1", "\"D:\\Backup\""}},
      {"backup folder with blanks, untouched", "p 15.2 1 \"D:\\My Backup\\\"",
       {"p", "15.2", "1", "\"D:\\My Backup\\\""}},
      {"empty quoted fourth part", "p 15.2 1 \"\"", {"p", "15.2", "1", "\"\""}},
      {"trailing blank after the third part", "p 15.2 1 ", {"p", "15.2", "1", ""}},
      {"double blank before the fourth part is kept", "p 15.2 1  x", {"p", "15.2", "1", " x"}},
      {"a quoted third part ends without the limit test", "p 15.2 \"1\" x y", {"p", "15.2", "1", "x y"}},
      {"an unclosed quote after the limit does not matter", "p a b \"c", {"p", "a", "b", "\"c"}},
  };
  // Every case uses 4, the limit ReadPatcherCommandLine passes.
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line, 4), c.parts) << c.name << ": " << c.line;
}

// A quoted path that already ends in a backslash gets no second one. A trailing blank gives an
// empty fourth part, which becomes a lone backslash. A line whose second part opens a quote that
// never closes gives no parts, so every field keeps its default.
TEST(ReadPatcherCommandLineTest, ArgumentAutomationAndBackupPath) {
  const struct {
    const char* line;
    const char* argument;
    bool hasAutomation;
    bool automation;
    const char* backupPath;
  } cases[] = {
      {"QuorvexPatcher.exe", "", false, false, ""},
      {"QuorvexPatcher.exe 15.2", "15.2", false, false, ""},
      {"QuorvexPatcher.exe 15.2 1", "15.2", true, true, ""},
      {"QuorvexPatcher.exe 15.2 0", "15.2", true, false, ""},
      {"QuorvexPatcher.exe 15.2 abc", "15.2", true, false, ""},
      {"QuorvexPatcher.exe 15.2 12x", "15.2", true, true, ""},
      {"QuorvexPatcher.exe 15.2 1 \"D:\\Backup\"", "15.2", true, true, "D:\\Backup\\"},
      {"QuorvexPatcher.exe 15.2 1 \"D:\\Backup\\\"", "15.2", true, true, "D:\\Backup\\"},
      {"QuorvexPatcher.exe 15.2 1 D:\\Backup", "15.2", true, true, "D:\\Backup\\"},
      {"QuorvexPatcher.exe 15.2 1 \"\"\"D:\\My Backup\"\"", "15.2", true, true, "D:\\My Backup\\"},
      {"QuorvexPatcher.exe 15.2 1 \"\"", "15.2", true, true, "\\"},
      {"QuorvexPatcher.exe 15.2 1 ", "15.2", true, true, "\\"},
      {"\"QuorvexPatcher.exe\"", "", false, false, ""},
      {"QuorvexPatcher.exe \"MAINTENANCE:15.1", "", false, false, ""},
      {"QuorvexPatcher.exe xx/moveselfyy", "xx/moveselfyy", false, false, ""},
  };
  // Each field is checked on its own, so a failure names both the field and the line.
  for (const auto& c : cases) {
    const PatcherCommandLine_t line = ReadPatcherCommandLine(c.line);
    EXPECT_EQ(line.argument, c.argument) << c.line;
    EXPECT_EQ(line.hasAutomation, c.hasAutomation) << c.line;
    EXPECT_EQ(line.automation, c.automation) << c.line;
    EXPECT_EQ(line.backupPath, c.backupPath) << c.line;
  }
}

}  // namespace
