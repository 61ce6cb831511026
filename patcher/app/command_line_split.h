// The patcher's own reading of its command line.
//
// SplitCommandLine cuts a line into at most a_nMaxParts parts: blanks (the
// ASCII white space of isspace; bytes of 0x80 and above never are) separate
// parts; a '"' at the start of a part opens a quoted part whose blanks belong
// to it, and a '"' inside quotes closes it only when it is the last
// character or a blank follows; any other '"' is an ordinary character, except
// that a '"' ending the line glued to an unquoted part makes the whole result
// empty, as does a quote left open. Once a_nMaxParts - 1 parts are taken, the
// untouched rest of the line (quotes and blanks included) is the last part.
// A line that ends in a blank or in a closing quote gets an empty last part.
// An empty line gives no parts.
//
// ReadPatcherCommandLine applies it to a whole process command line with four
// parts: the program, the argument, the automation flag and the backup path
// (see PatcherCommandLine_t).
//
// Functions only; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

std::vector<std::string> SplitCommandLine(std::string_view a_sText, int a_nMaxParts);

struct PatcherCommandLine_t {
  std::vector<std::string> parts;
  std::string argument;         // part 1; empty with fewer than two parts
  bool hasAutomation = false;   // at least three parts: the two below are given
  bool automation = false;      // atoi(part 2) != 0
  // Part 3 without the '"' at either end and with a trailing backslash, when
  // there are four parts (a present but empty part gives "\"); else empty.
  std::string backupPath;
};

PatcherCommandLine_t ReadPatcherCommandLine(std::string_view a_sCommandLine);
