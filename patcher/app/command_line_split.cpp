/*
 * Cuts a command line into parts and reads the patcher's fields from them. SplitCommandLine walks
 * the text once with a start index and a quoted flag. It cuts a part at each unquoted blank or
 * closing quote, and once the limit is reached it keeps the rest verbatim. ReadPatcherCommandLine
 * asks it for four parts and derives the argument, the automation flag and the backup path.
 */
#include "patcher/app/command_line_split.h"

#include <cstdlib>

namespace {

bool IsBlank(char a_c) {
  const unsigned char c = static_cast<unsigned char>(a_c);
  return c < 0x80 && (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r');
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view a_sText, int a_nMaxParts) {
  std::vector<std::string> parts;
  const std::size_t length = a_sText.size();
  if (length == 0) return parts;
  // For a limit of 4, three parts are cut before the rest is kept whole. A limit of 0 or below
  // gives 0, so the whole line after any leading blanks comes back as one part.
  const std::size_t limit = a_nMaxParts > 0 ? static_cast<std::size_t>(a_nMaxParts) - 1 : 0;
  std::size_t start = 0;
  bool quoted = false;
  // i runs up to length inclusive, and both breaks leave the final part to the code after the
  // loop.
  for (std::size_t i = 0; i <= length; ++i) {
    if (!quoted && i == start) {
      if (i == length) break;
      if (IsBlank(a_sText[i])) {
        start = i + 1;
        continue;
      }
    }
    if (i == length) break;
    if (a_sText[i] == '"') {
      if (quoted) {
        if (i + 1 == length || IsBlank(a_sText[i + 1])) {
          parts.emplace_back(a_sText.substr(start, i - start));
          quoted = false;
          start = i + 1;
          // The blank after the closing quote is then skipped as a leading blank, and the limit is
          // tested at the next part's first character.
          continue;  // no limit test for a closing quote
        }
      } else if (i == start) {
        start = i + 1;
        quoted = true;
        continue;
      } else if (i + 1 == length) {
        // A quote that ends the line glued to an unquoted part voids the whole result.
        return {};
      }
    }
    if (!quoted && IsBlank(a_sText[i])) {
      parts.emplace_back(a_sText.substr(start, i - start));
      start = i + 1;
    }
    // This test comes right after a cut, before the following blanks are skipped, so "p 15.2 1  x"
    // gives " x" as the fourth part.
    if (parts.size() == limit && i < length) {
      parts.emplace_back(a_sText.substr(start));
      return parts;
    }
  }
  if (quoted) return {};
  // Empty when the line ends with a blank or a closing quote, because start then equals length.
  parts.emplace_back(a_sText.substr(start));
  return parts;
}

PatcherCommandLine_t ReadPatcherCommandLine(std::string_view a_sCommandLine) {
  PatcherCommandLine_t line;
  line.parts = SplitCommandLine(a_sCommandLine, 4);
  if (line.parts.size() >= 2) line.argument = line.parts[1];
  if (line.parts.size() >= 3) {
    line.hasAutomation = true;
    // atoi reads the leading digits, so "12x" gives true and "abc" gives false.
    line.automation = std::atoi(line.parts[2].c_str()) != 0;
  }
  if (line.parts.size() == 4) {
    std::string path = line.parts[3];
    const std::size_t first = path.find_first_not_of('"');
    // Strips every leading and trailing quote, so three quotes, then D:\My Backup, then two quotes
    // gives D:\My Backup. A part made only of quotes becomes empty.
    path = first == std::string::npos ? std::string() : path.substr(first, path.find_last_not_of('"') - first + 1);
    // A path that already ends in a backslash gets none added, and an empty path becomes a lone
    // backslash.
    if (path.empty() || path.back() != '\\') path += '\\';
    line.backupPath = path;
  }
  return line;
}
