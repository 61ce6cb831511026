// The pieces of a maintenance run: request, targets, server paths, gzip.
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "patcher/integrity/checksum_list_format.h"
#include "patcher/integrity/file_digest.h"
#include "patcher/integrity/maintenance.h"
#include "platform/fs/file_ops.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/format.h"
#include "platform/fs/path.h"
#include "platform/text.h"

namespace {

constexpr const char* kFixedNames[] = {"checksums.chk", "varnok.pub", "Quorvex.exe", "patchw32.dll"};
constexpr const char* kLauncherFiles[] = {"varnok.pub", "checksums.chk", "checksums.chk.sig"};

}  // namespace

// Without a space, find returns npos and the whole argument is the version.
std::string MaintenanceVersion(std::string_view a_sArgument) {
  return std::string(a_sArgument.substr(0, a_sArgument.find(' ')));
}

// Consecutive or trailing spaces produce empty names, which are skipped: "0a1b  2c3d " gives two
// files. A fixed name anywhere in the line switches the whole plan to direct naming.
MaintenancePlan_t SplitMaintenanceRequest(std::string_view a_sLine) {
  MaintenancePlan_t plan;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = a_sLine.find(' ', start);
    const std::string_view name = a_sLine.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    for (const char* fixed : kFixedNames) {
      if (qx::EqualNoCase(name, fixed)) plan.directNaming = true;
    }
    if (!name.empty()) plan.files.push_back(MaintenanceFile_t{std::string(name), std::string(name) + ".gz", std::nullopt});
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (plan.directNaming) {
    for (MaintenanceFile_t& file : plan.files) {
      std::string target = file.name;
      // The launcher-folder list includes "checksums.chk.sig", which on its own does not switch to
      // direct naming. The folder is prefixed to the name as requested, keeping its case.
      for (const char* launcherFile : kLauncherFiles) {
        if (qx::EqualNoCase(file.name, launcherFile)) target = kLauncherFolder + file.name;
      }
      file.target = std::move(target);
    }
  } else {
    // Under direct naming every name is a path, so no digest is attached.
    for (MaintenanceFile_t& file : plan.files) file.digest = DigestOfKey(file.name);
  }
  return plan;
}

std::optional<std::string> DigestOfKey(std::string_view a_sKey) {
  // 2 * kDigestBytes hexadecimal characters; any other length is no digest.
  if (a_sKey.size() != 2 * kDigestBytes) return std::nullopt;
  std::string digest;
  for (const char c : a_sKey) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digest;
}

// The first pass counts list lines whose key some file requests, each line at most once. The
// second pass gives each file the first line with its key that no earlier file has taken. Example:
// "dup dup dup" against two "dup" lines leaves the third file without a target.
MaintenancePairing_t PairMaintenanceTargets(MaintenancePlan_t& a_plan, const std::vector<std::string>& a_listLines) {
  std::vector<bool> taken(a_listLines.size(), false);
  MaintenancePairing_t pairing;
  std::string path, key;
  for (const std::string& line : a_listLines) {
    // Only comments and empty lines are skipped; a line without ':' still has a key and an empty
    // path.
    if (SplitChecksumLine(line, path, key) == ChecksumLine_t::kNothing) continue;
    for (const MaintenanceFile_t& file : a_plan.files) {
      if (qx::EqualNoCase(key, file.name)) {
        ++pairing.listEntries;
        break;
      }
    }
  }
  for (MaintenanceFile_t& file : a_plan.files) {
    file.target.reset();
    for (std::size_t i = 0; i < a_listLines.size(); ++i) {
      if (taken[i] || SplitChecksumLine(a_listLines[i], path, key) == ChecksumLine_t::kNothing) continue;
      if (!qx::EqualNoCase(key, file.name)) continue;
      // The line is marked taken even when its path is empty, so it is consumed without giving a
      // target.
      taken[i] = true;
      if (!path.empty()) {
        file.target = path;
        ++pairing.paired;
      }
      break;
    }
  }
  return pairing;
}

std::string MaintenanceServerPath(std::string_view a_sBasePath, std::string_view a_sVersion,
                                  std::string_view a_sDownload) {
  std::string path(a_sBasePath);
  // The separator is added only when missing; an empty base becomes "/".
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '/';
  path += "Maintenance/";
  path += a_sVersion;
  path += '/';
  path += a_sDownload;
  return path;
}

bool DecompressGzFile(const char* a_pzName) {
  constexpr unsigned kBlock = 16384;
  const std::string name = a_pzName;
  std::string input, output;
  // The length test treats a bare ".gz" as a name without the suffix, so it reads ".gz.gz".
  if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
    input = name;
    output = name.substr(0, name.size() - 3);
  } else {
    input = name + ".gz";
    output = name;
  }

  // If the input cannot be opened, the function returns before the output is created or truncated.
  gzFile in = ::gzopen(qx::fs::ResolvePath(input).c_str(), "rb");
  if (in == nullptr) return false;
  const int out = ::open(qx::fs::ResolvePath(output).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::gzclose(in);
    return false;
  }
  ::gzbuffer(in, 128 * 1024);
  char buffer[kBlock];
  bool ok = true;
  for (;;) {
    // A negative count is a read or stream error; zero is the end of the data.
    const int got = ::gzread(in, buffer, kBlock);
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0) break;
    std::size_t done = 0;
    // Writes are retried after EINTR and resumed after short writes; a zero or failed write ends
    // the block, and the block then counts as failed.
    while (done < static_cast<std::size_t>(got)) {
      const ssize_t wrote = ::write(out, buffer + done, static_cast<std::size_t>(got) - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) break;
      done += static_cast<std::size_t>(wrote);
    }
    if (done != static_cast<std::size_t>(got)) {
      ok = false;
      break;
    }
  }
  // Both handles are always closed, and a failing close also fails the call.
  ok = (::close(out) == 0) && ok;
  // A stream cut short or with a bad trailer is reported by the close.
  ok = (::gzclose(in) == Z_OK) && ok;
  // On failure the ".gz" input stays for another attempt, and a partial output may remain.
  if (!ok) return false;
  ::DeleteFileA(input.c_str());
  return true;
}

std::string MaintenanceCause(int a_nSocketError) {
  switch (a_nSocketError) {
    case 0: return "because the requested file does not exist!";
    case 10050: return "because the network is down.";
    case 10051: return "because the network is unreachable (no route to host).";
    case 10060: return "because of a timeout.";
    case 10064: return "because the server is down.";
    case 10065: return "because the server is unreachable.";
    default:
      // Any other code is formatted into the unknown-error resource string.
      return FormatString(qx::patcher::LoadPatcherString(IDS_UNKNOWN_ERROR).c_str(),
                          static_cast<unsigned>(a_nSocketError));
  }
}
