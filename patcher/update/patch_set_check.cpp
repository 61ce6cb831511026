// InetConnection_c::VerifyPatchSet: the patcher's messages on top of the
// verification of a set (patcher/integrity/patch_set_verification.h).
#include "patcher/base/patcher_log.h"
#include "patcher/integrity/patch_set_verification.h"
#include "patcher/integrity/signature.h"
#include "patcher/net/patch_set_format.h"
#include "patcher/net/progress_window.h"
#include "patcher/net/run_state.h"
#include "patcher/net/worker_jobs.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "patcher/update/inet_connection.h"
#include "platform/format.h"
#include "platform/fs/file_ops.h"
#include "platform/ui/message_box.h"

namespace {

constexpr const char* kPublicKeyFile = "cd_image\\data\\launcher\\varnok.pub";

}  // namespace

bool InetConnection_c::VerifyPatchSet(const std::string& a_sPatch) {
  const std::string stem = PatchStem(a_sPatch);
  PatchSetHooks_t hooks;
  hooks.checkSignature = [&](const std::string& a_sKey, const std::string& a_sList, const std::string& a_sSignature) {
    qx::net::ShowStatus("Verifying file signature for patch \"" + stem + "\", please wait...");
    qx::net::SendProgressRange(0, 10);
    qx::net::SetProgressStep(1);
    qx::net::StartActivityTimer();
    const bool valid = qx::net::WorkerVerifySignature(a_sKey, a_sList, a_sSignature, &VerifyFileSignature);
    qx::net::StopActivityTimer();
    return valid;
  };
  hooks.beforeDigest = [](const std::string& a_sPath) {
    qx::net::ShowStatus("Checksumming file \"" + a_sPath + "\", please wait...");
    qx::net::SendProgressRange(0, 10);
    qx::net::StartActivityTimer();
  };
  hooks.afterDigest = [] { qx::net::StopActivityTimer(); };

  const PatchSetVerdict_t verdict = VerifyPatchSetFiles(kPatchFolder, stem, kPublicKeyFile, hooks);
  if (verdict.IsGenuine()) return true;
  WriteLog("InetConnection_c::VerifyPatchSet(): " + verdict.problem);
  switch (verdict.fault) {
    case PatchSetVerdict_t::kSignature:
      // The user gave up while the signature was checked: nothing more to say.
      if (IsQuitRequested()) return false;
      [[fallthrough]];
    case PatchSetVerdict_t::kListNotOfSet:
      // A list that is not this set's own vouches for nothing, like a forged one.
      AfxMessageBox(FormatString("The file '%s' is not a valid patch,\nor it has been tampered with. It will not be "
                                 "applied.\nPlease contact %s for instructions on what to do.",
                                 verdict.file.c_str(), qx::patcher::kSupportAddress),
                    MB_OK);
      break;
    case PatchSetVerdict_t::kListUnreadable:
      AfxMessageBox("Fatal error! Couldn't open " + verdict.file, MB_OK);
      return false;
    case PatchSetVerdict_t::kListLine:
      AfxMessageBox("Error in checksum file " + verdict.file, MB_OK);
      return false;
    case PatchSetVerdict_t::kDigest:
      AfxMessageBox(FormatString(qx::patcher::LoadPatcherString(IDS_CHECKSUM_MISMATCH).c_str(), verdict.file.c_str(),
                                 qx::patcher::LoadPatcherString(IDS_CONTACT_SUPPORT).c_str()),
                    MB_OK);
      break;
    case PatchSetVerdict_t::kNone: return true;
  }
  // The file at fault goes, so that the next run fetches it again. A list
  // whose signature fails goes with its signature: a damaged signature of the
  // right length would otherwise stay and fail every later run.
  ::DeleteFileA(verdict.file.c_str());
  if (verdict.fault == PatchSetVerdict_t::kSignature) ::DeleteFileA(LocalPatchFile(a_sPatch, "SIG").c_str());
  return false;
}
