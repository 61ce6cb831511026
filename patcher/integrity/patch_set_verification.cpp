/*
 * Decides whether one patch set may be applied, stopping at the first failing step. The steps are
 * the list's signature, then the list's own lines, then the digest of each file the list names.
 * The caller gets the fault kind, the file at fault and the problem in words. ReadList and
 * CheckListNamesTheSet work on one vector of entries in list order, and that vector also sets the
 * order in which files are digested. Every failure goes through Fail, so a verdict is never half
 * filled.
 */
#include "patcher/integrity/patch_set_verification.h"

#include <array>
#include <vector>

#include "patcher/integrity/checksum_list_format.h"
#include "patcher/integrity/file_digest.h"
#include "patcher/integrity/signature.h"
#include "platform/format.h"
#include "platform/fs/stdio_file.h"
#include "platform/text.h"

namespace {

// One entry of the list: the file name exactly as the list writes it and the digest text beside
// it, both as SplitChecksumLine returned them.
struct ListEntry_t {
  std::string name;
  std::string digest;
};

// Every non-genuine verdict is built here, so the fault, the file at fault and the words are
// always set together.
PatchSetVerdict_t Fail(PatchSetVerdict_t::Fault_e a_fault, const std::string& a_sFile, std::string a_sProblem) {
  return PatchSetVerdict_t{a_fault, a_sFile, std::move(a_sProblem)};
}

// Reads every entry of the list; a verdict with a fault when it cannot be
// read or has a line without ":".
PatchSetVerdict_t ReadList(const std::string& a_sList, std::vector<ListEntry_t>& a_rEntries) {
  CStdioFile list;
  if (!list.Open(a_sList.c_str(), CFile::modeRead | CFile::shareDenyWrite | CFile::typeText))
    return Fail(PatchSetVerdict_t::kListUnreadable, a_sList, a_sList + " cannot be opened");
  std::string line, name, digest;
  for (int number = 1;; ++number) {
    try {
      // A false return is the end of the file. A CFileException partway through becomes
      // kListUnreadable instead of escaping to the caller.
      if (!list.ReadString(line)) break;
    } catch (const CFileException&) {
      return Fail(PatchSetVerdict_t::kListUnreadable, a_sList, a_sList + " cannot be read to its end");
    }
    // Lines with nothing to check yield kNothing and are skipped; a line that does not split at
    // ':' fails the whole list at once.
    const ChecksumLine_t kind = SplitChecksumLine(line, name, digest);
    if (kind == ChecksumLine_t::kNothing) continue;
    if (kind == ChecksumLine_t::kNoColon)
      return Fail(PatchSetVerdict_t::kListLine, a_sList, FormatString("%s: line %i has no ':'", a_sList.c_str(), number));
    a_rEntries.push_back(ListEntry_t{name, digest});
  }
  list.Abort();  // read only: nothing to flush
  return PatchSetVerdict_t{};
}

// Whether the entries name exactly the set's RTP and RES files, each once.
PatchSetVerdict_t CheckListNamesTheSet(const std::string& a_sList, const std::string& a_sStem,
                                       const std::vector<ListEntry_t>& a_entries) {
  // Index 0 is the RTP and index 1 the RES. This order decides which file is reported first when
  // both are missing.
  const std::array<std::string, 2> wanted = {a_sStem + ".RTP", a_sStem + ".RES"};
  std::array<bool, 2> named = {false, false};
  for (const ListEntry_t& entry : a_entries) {
    // wanted.size() serves as the "matches nothing" mark, so any name other than the two exact
    // file names is refused. A path or a trailing blank stops the whole name from matching.
    std::size_t which = wanted.size();
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (qx::EqualNoCase(entry.name, wanted[i])) which = i;
    }
    if (which == wanted.size()) {
      return Fail(PatchSetVerdict_t::kListNotOfSet, a_sList,
                  FormatString("%s names '%s', which is not a file of the set %s", a_sList.c_str(), entry.name.c_str(),
                               a_sStem.c_str()));
    }
    // A second entry for the same file fails even when it differs only in letter case, because the
    // comparison ignores case.
    if (named[which]) {
      return Fail(PatchSetVerdict_t::kListNotOfSet, a_sList,
                  FormatString("%s names %s more than once", a_sList.c_str(), wanted[which].c_str()));
    }
    named[which] = true;
  }
  // Only after every entry has matched is a missing file reported; a list of comments only
  // therefore fails here, naming the RTP.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!named[i]) {
      return Fail(PatchSetVerdict_t::kListNotOfSet, a_sList,
                  FormatString("%s does not name %s", a_sList.c_str(), wanted[i].c_str()));
    }
  }
  return PatchSetVerdict_t{};
}

}  // namespace

PatchSetVerdict_t VerifyPatchSetFiles(const std::string& a_sFolder, const std::string& a_sStem,
                                      const std::string& a_sKeyFile, const PatchSetHooks_t& a_hooks) {
  // The paths are plain concatenation, so a_sFolder must already end in a separator or be empty.
  const std::string list = a_sFolder + a_sStem + ".CHK";
  const std::string signature = a_sFolder + a_sStem + ".SIG";

  // A hook, when set, replaces VerifyFileSignature entirely; its boolean alone decides this step.
  const bool signedByKey = a_hooks.checkSignature
                               ? a_hooks.checkSignature(a_sKeyFile, list, signature)
                               : VerifyFileSignature(a_sKeyFile.c_str(), list.c_str(), signature.c_str());
  if (!signedByKey) {
    return Fail(PatchSetVerdict_t::kSignature, list,
                FormatString("%s does not hold a valid signature of %s under the key in %s", signature.c_str(),
                             list.c_str(), a_sKeyFile.c_str()));
  }

  // The list is read only after its signature holds, so the content of an unsigned list is never
  // parsed or acted on.
  std::vector<ListEntry_t> entries;
  PatchSetVerdict_t verdict = ReadList(list, entries);
  if (!verdict.IsGenuine()) return verdict;
  verdict = CheckListNamesTheSet(list, a_sStem, entries);
  if (!verdict.IsGenuine()) return verdict;

  // Files are digested in list order and the first mismatch returns, so later files are not
  // opened.
  for (const ListEntry_t& entry : entries) {
    const std::string path = a_sFolder + entry.name;
    // afterDigest runs even when the digest could not be computed, so the two hooks always come in
    // pairs.
    if (a_hooks.beforeDigest) a_hooks.beforeDigest(path);
    unsigned char digest[kDigestBytes];
    const bool computed = ComputeFileMD5(path.c_str(), digest);
    if (a_hooks.afterDigest) a_hooks.afterDigest();
    if (!computed) return Fail(PatchSetVerdict_t::kDigest, path, path + " cannot be read");
    // The text form is compared byte for byte, so a digest written in other letter case does not
    // match.
    if (DigestText(digest) != entry.digest) {
      return Fail(PatchSetVerdict_t::kDigest, path,
                  FormatString("%s does not match its digest in %s", path.c_str(), list.c_str()));
    }
  }
  return PatchSetVerdict_t{};
}
