/*
 * Checks EqualNoCase, StartsWithNoCase and EndsWithNoCase against one table of pairs. Equality is
 * checked in both argument orders, while the prefix and suffix checks take a as the text and b as
 * the prefix or suffix.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// The expected result of each comparison for one pair; name labels the row in a failure message.
struct TextCase_t {
  const char* name;
  std::string_view a;
  std::string_view b;
  bool equal;
  bool aStartsWithB;
  bool aEndsWithB;
};

// Only ASCII letters fold: bytes of other characters, and characters that
// merely sit next to letters in the code table, must match exactly.
const TextCase_t kTextCases[] = {
    {"same text", "Start Quorvex Online", "Start Quorvex Online", true, true, true},
    {"letters of other case", "HTTP://Host", "http://host", true, true, true},
    {"both empty", "", "", true, true, true},
    {"empty prefix and suffix", "abc", "", false, true, true},
    {"longer second", "ab", "abc", false, false, false},
    {"prefix only", "http://host/x.TXT", "HTTP://", false, true, false},
    {"suffix only", "list.TXT", ".txt", false, false, true},
    {"neighbours of the letters", "@[`{", "`{@[", false, false, false},
    {"bracket is no letter", "[", "{", false, false, false},
    {"high bytes match exactly", "\xc3\x84", "\xc3\xa4", false, false, false},
    {"high bytes equal", "\xc3\x84x", "\xc3\x84X", true, true, true},
    {"embedded zero counts", std::string_view("a\0b", 3), std::string_view("A\0c", 3), false, false, false},
};

// An empty b is both a prefix and a suffix of any text, because the size test passes and comparing
// zero characters finds them equal. The embedded-zero row gives explicit lengths, so the NUL is
// compared as an ordinary byte.
TEST(TextHelpers, ComparesIgnoringOnlyAsciiLetterCase) {
  for (const TextCase_t& c : kTextCases) {
    EXPECT_EQ(qx::EqualNoCase(c.a, c.b), c.equal) << c.name;
    EXPECT_EQ(qx::EqualNoCase(c.b, c.a), c.equal) << c.name << " (swapped)";
    EXPECT_EQ(qx::StartsWithNoCase(c.a, c.b), c.aStartsWithB) << c.name;
    EXPECT_EQ(qx::EndsWithNoCase(c.a, c.b), c.aEndsWithB) << c.name;
  }
}

}  // namespace
