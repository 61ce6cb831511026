// Parsing of the dimension server file and of "patchservers.txt".
#include <climits>
#include <string>

#include "patcher/base/patcher_log.h"
#include "patcher/net/server_directory.h"
#include "platform/format.h"
#include "platform/fs/stdio_file.h"
#include "platform/text.h"

namespace {

// Accepts only the characters '0' to '9'.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal digits at the start of `a_sText`: their value (held at INT_MAX
// when larger) and how many there are.
std::int32_t LeadingNumber(std::string_view a_sText, std::size_t& a_rnDigits) {
  // Accumulates in 64 bits and clamps after each digit, so "99999999999" gives INT_MAX with 11
  // digits counted. Text without leading digits gives 0 and a count of 0.
  std::int64_t value = 0;
  a_rnDigits = 0;
  while (a_rnDigits < a_sText.size() && IsDigit(a_sText[a_rnDigits])) {
    value = value * 10 + (a_sText[a_rnDigits] - '0');
    // After the clamp, the next step is at most INT_MAX * 10 + 9, which fits easily in 64 bits.
    if (value > INT_MAX) value = INT_MAX;
    ++a_rnDigits;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::optional<DimensionServer_t> ParseDimensionServerLine(std::string_view a_sLine) {
  // Only a '#' in the first column marks a comment; leading blanks are not skipped.
  if (a_sLine.empty() || a_sLine.front() == '#') return std::nullopt;
  if (qx::StartsWithNoCase(a_sLine, "http://")) a_sLine.remove_prefix(7);
  const std::size_t colon = a_sLine.find(':');
  if (colon == std::string_view::npos) return std::nullopt;

  DimensionServer_t server;
  server.host.assign(a_sLine.substr(0, colon));
  std::size_t digits = 0;
  // Without port digits the port is 0 and the path begins right after the colon.
  server.port = LeadingNumber(a_sLine.substr(colon + 1), digits);
  std::string path(a_sLine.substr(colon + 1 + digits));

  // Example: "h:80/dir/list.txt" gives the path "/dir/list.txt", which is cut to "/dir" and
  // becomes "/dir/patchservers.txt". "h:80" gives "" and then "/patchservers.txt".
  if (qx::EndsWithNoCase(path, ".txt")) {
    std::size_t cut = path.rfind('\\');
    if (cut == std::string::npos) cut = path.rfind('/');
    if (cut != std::string::npos) path.erase(cut);
  }
  // The cut at ';' comes after the file name cut, e.g. "/d/x.txt;y" stays as it is there and then
  // becomes "/d/x.txt".
  const std::size_t semicolon = path.find(';');
  if (semicolon != std::string::npos) path.erase(semicolon);
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '/';
  path += "patchservers.txt";
  server.path = std::move(path);
  return server;
}

std::vector<DimensionServer_t> ReadDimensionServers(const std::string& a_sFile) {
  std::vector<DimensionServer_t> servers;
  CStdioFile file;
  // A file that cannot be opened gives an empty list, which GetPatchServers reports as a missing
  // dimension.
  if (!file.Open(a_sFile.c_str(), CFile::modeRead | CFile::shareDenyWrite | CFile::typeText)) return servers;
  std::string line;
  try {
    while (file.ReadString(line)) {
      if (auto server = ParseDimensionServerLine(line)) servers.push_back(std::move(*server));
    }
  } catch (const CFileException&) {
    // What was read before the error is used.
  }
  file.Abort();
  return servers;
}

ServerListEnd_t ParsePatchServerList(std::string_view a_sText,
                                     std::array<std::vector<ServerInfo_t>, PatchServerAccess_c::kServerGroups>& a_groups) {
  // Each pass reads one line from the front of rest and then drops it, up to and including its
  // line end.
  std::string_view rest = a_sText;
  for (;;) {
    const std::size_t nameEnd = rest.find(';');
    if (nameEnd == std::string_view::npos) return ServerListEnd_t::kEnd;
    const std::size_t groupEnd = rest.find(';', nameEnd + 1);
    if (groupEnd == std::string_view::npos) return ServerListEnd_t::kEnd;
    const std::size_t fieldStart = groupEnd + 1;
    // The third field ends at a CR, LF or ';', so text after a third ';' up to the line end is
    // ignored.
    const std::size_t fieldEnd = rest.find_first_of("\r\n;", fieldStart);
    // A last line without a line end is not read, whatever ends its third field.
    const std::size_t lineEnd = rest.find_first_of("\r\n", fieldEnd);  // npos when fieldEnd is
    // Such a line ends the parse as kEnd, not as an error, even if its field has no ':'.
    if (lineEnd == std::string_view::npos) return ServerListEnd_t::kEnd;

    const std::string_view name = rest.substr(0, nameEnd);
    const std::string_view group = rest.substr(nameEnd + 1, groupEnd - nameEnd - 1);
    const std::string_view field = rest.substr(fieldStart, fieldEnd - fieldStart);
    // The last colon splits host from port, e.g. "a:b:80/p" gives host "a:b", port 80 and path
    // "/p".
    const std::size_t colon = field.rfind(':');
    // Returns at once; servers appended from earlier lines stay in a_groups.
    if (colon == std::string_view::npos) return ServerListEnd_t::kFieldWithoutColon;

    std::string_view groupText = group;  // blanks around the number are allowed
    while (!groupText.empty() && groupText.front() == ' ') groupText.remove_prefix(1);
    while (!groupText.empty() && groupText.back() == ' ') groupText.remove_suffix(1);
    std::size_t groupDigits = 0;
    const std::int32_t groupNumber = LeadingNumber(groupText, groupDigits);
    // After trimming, the group must consist of digits only and be below 10: "3" and " 3 " pass,
    // while "", "3a", "-1" and "10" are skipped. A clamped value of INT_MAX also fails the bound.
    if (groupDigits == 0 || groupDigits != groupText.size() || groupNumber >= PatchServerAccess_c::kServerGroups) {
      // The views are not null-terminated, so they are printed with %.*s. The untrimmed group text
      // is logged.
      WriteLog(FormatString("InetConnection_c::CheckPatchServers(): Server '%.*s' has group '%.*s', not 0 to 9; "
                            "line skipped.",
                            static_cast<int>(name.size()), name.data(), static_cast<int>(group.size()), group.data()));
    } else {
      ServerInfo_t server;
      server.name.assign(name);
      server.host.assign(field.substr(0, colon));
      std::size_t portDigits = 0;
      server.port = LeadingNumber(field.substr(colon + 1), portDigits);
      // The path is whatever follows the port digits, e.g. "h:80/patches" gives "/patches" and
      // "h:80" gives "".
      server.path.assign(field.substr(colon + 1 + portDigits));
      a_groups[static_cast<std::size_t>(groupNumber)].push_back(std::move(server));
    }

    // On after the line end that follows the third field.
    std::size_t next = lineEnd + 1;
    if (rest[lineEnd] == '\r' && next < rest.size() && rest[next] == '\n') ++next;  // CR LF is one line end
    rest.remove_prefix(next);
    // A rest shorter than two characters cannot hold the two ';' that a line needs.
    if (rest.size() < 2) return ServerListEnd_t::kEnd;
  }
}
