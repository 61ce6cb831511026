// qxauthor verify: checks patch sets as a player's patcher will check them.
#include <ostream>

#include "patcher/integrity/patch_set_verification.h"
#include "patcher/net/patch_set_format.h"
#include "platform/fs/file_ops.h"
#include "tools/author/command.h"
#include "tools/author/keyfile.h"
#include "tools/author/patch_names.h"
#include "tools/author/set_files.h"

namespace qx::author {

namespace {

// Uses the Windows file attributes of the path. A missing path or an attribute failure gives
// false.
bool IsFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// What is wrong with one set, in words; "" when the patcher would accept it.
std::string CheckSet(const std::string& folder, const std::string& stem,
                     const std::map<std::string, std::string>& files, const std::string& key) {
  Patch_t patch;
  std::string ignored;
  if (!NameFromStem(stem, patch, &ignored)) return "not named like a patch set (V<from>-V<to>): no patcher asks for it";
  std::string missing;
  for (const char* extension : kPatchExtensions) {
    // Every missing file is listed, not just the first one. Example: a set "V1-V2" with only .RTP
    // and .RES gives "incomplete: V1-V2.CHK, V1-V2.SIG missing".
    if (files.count(extension) == 0) missing += std::string(missing.empty() ? "" : ", ") + stem + "." + extension;
  }
  if (!missing.empty()) return "incomplete: " + missing + " missing";
  // The patcher's own check of a downloaded set, on the set's folder.
  const PatchSetVerdict_t verdict = VerifyPatchSetFiles(folder, stem, key);
  if (verdict.IsGenuine()) return {};
  // Only a signature fault gets the added hint; any other fault is returned as the verifier words
  // it.
  if (verdict.fault == PatchSetVerdict_t::kSignature) {
    return verdict.problem + " (the list was changed after it was signed, or signed with another key)";
  }
  return verdict.problem;
}

// Exit status 2 means a usage error, a path that is not a folder, or a key that does not load. 1
// means no set was found or some set would be refused, and 0 means every set passed.
int Run(const Args& args, std::ostream& out, std::ostream& err) {
  Options_c o(args, {"--key"}, {});
  if (!o.ok() || o.positional().size() != 1 || !o.Has("--key")) {
    err << "qxauthor verify: " << (o.ok() ? "wants SETS_DIR --key PUBLIC" : o.error()) << "\n";
    return 2;
  }
  std::string folder = o.positional()[0];
  const std::string key = o.Get("--key");
  std::string error;
  CryptoPP::RSA::PublicKey publicKey;
  if (!IsFolder(folder)) {
    err << "qxauthor verify: " << folder << " is not a folder\n";
    return 2;
  }
  if (!LoadPublicKey(key, "verify", publicKey, &error)) {
    err << "qxauthor verify: " << error << "\n";
    return 2;
  }
  SetFiles sets;
  if (!FindSets({folder}, sets, &error)) {
    err << "qxauthor verify: " << error << "\n";
    return 1;
  }
  // A folder without any set file fails, so an empty or mistaken path is not reported as all ok.
  if (sets.empty()) {
    err << "qxauthor verify: no patch set in " << folder << " (no .RTP, .RES, .CHK or .SIG file)\n";
    return 1;
  }
  // A separator is appended so the folder handed to VerifyPatchSetFiles ends in one, whether or
  // not the user typed it.
  if (folder.back() != '/' && folder.back() != '\\') folder += '/';
  unsigned failed = 0;
  for (const auto& [stem, files] : sets) {
    const std::string problem = CheckSet(folder, stem, files, key);
    // std::endl flushes each result, so lines appear as each set is checked.
    out << stem << ": " << (problem.empty() ? "ok" : problem) << std::endl;
    // failed counts the sets with a problem, and it sets the exit status and the summary count.
    failed += !problem.empty();
  }
  if (failed > 0) {
    err << "qxauthor verify: " << failed << " of " << sets.size() << (sets.size() == 1 ? " set" : " sets")
        << " would be refused by the patcher\n";
    return 1;
  }
  return 0;
}

}  // namespace

// This entry sits in the command table that RunAuthor searches by name.
extern const Command_t kVerifyCommand = {
    "verify", "check patch sets as the patcher does: signature and every digest",
    "usage: qxauthor verify SETS_DIR --key PUBLIC\n"
    "Checks every patch set in SETS_DIR (the files STEM.RTP, .RES, .CHK and .SIG that\n"
    "'qxauthor patchset' writes) with the patcher's own check of a downloaded set: the\n"
    ".SIG must be a valid signature of the .CHK under PUBLIC, the .CHK must list exactly\n"
    "the set's .RTP and .RES, and each must have the digest the list gives. PUBLIC is the\n"
    "public key file made by 'qxauthor keygen', the one installations get as varnok.pub.\n"
    "Prints one line per set: \"STEM: ok\", or what is wrong.\n"
    "Exit status 0 when every set is ok, 1 when one is not, 2 on a usage error.\n",
    Run};

}  // namespace qx::author
