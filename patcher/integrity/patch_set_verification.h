// The verification of one patch set, without any user interface: the one
// check that decides whether a set may be applied, shared by the patcher
// (which shows its messages on top of it) and the authoring tools.
//
// A patch set with stem S lies in one folder as S.RTP, S.RES, S.CHK and
// S.SIG. It is genuine when, in this order:
//  1. S.SIG holds a valid signature of S.CHK under the public key file;
//  2. S.CHK (checksum_list_format.h) is the list of this set and of nothing
//     else: its entries name exactly S.RTP and S.RES, each once (names
//     matched without regard to case; empty lines and "#" comments are
//     allowed), and it has no line without ":". A genuine list of another
//     set, a list of comments only, or one that leaves out a file or names
//     another, is refused here, so no file of the set goes unchecked;
//  3. every file the list names has the digest the list gives (the text form
//     of file_digest.h, compared byte for byte).
// The first failing step decides the verdict: its kind, the file at fault
// and what is wrong in words. Nothing is shown, deleted or changed; the
// caller decides (the patcher deletes the file at fault so that the next
// run fetches it again).
//
// Hooks let a caller run the signature check elsewhere (the patcher runs it
// on its download worker) and report while each file is digested; without
// them the check runs on the calling thread and reports nothing.
//
// Thread-safety: no shared state; the hooks run on the calling thread.
#pragma once

#include <functional>
#include <string>

struct PatchSetVerdict_t {
  enum Fault_e {
    kNone,            // the set is genuine
    kSignature,       // the signature does not verify the list (or a file of the check is missing)
    kListUnreadable,  // the list cannot be read
    kListLine,        // the list has a line without ":"
    kListNotOfSet,    // the list does not name exactly the set's two files
    kDigest,          // a listed file differs from its digest or cannot be read
  };
  Fault_e fault = kNone;
  std::string file;     // the file at fault: the list, or the listed file; empty when genuine
  std::string problem;  // what is wrong, in words; empty when genuine

  bool IsGenuine() const { return fault == kNone; }
};

struct PatchSetHooks_t {
  // Checks (public key file, signed file, signature file); VerifyFileSignature when empty.
  std::function<bool(const std::string&, const std::string&, const std::string&)> checkSignature;
  // Around the digest of each listed file (its path as the check opens it).
  std::function<void(const std::string&)> beforeDigest;
  std::function<void()> afterDigest;
};

// Verifies the set `a_sStem` in `a_sFolder` (ending in '\' or '/', or empty
// for the working folder) against the public key file `a_sKeyFile`. The
// listed files are opened as folder + the name as the list writes it.
PatchSetVerdict_t VerifyPatchSetFiles(const std::string& a_sFolder, const std::string& a_sStem,
                                      const std::string& a_sKeyFile, const PatchSetHooks_t& a_hooks = {});
