// InetConnection_c::VerifyPatchSet: a patch set's signature and digests.
#include "patcher/base/patcher_log.h"
#include "patcher/integrity/file_digest.h"
#include "patcher/integrity/signature.h"
#include "patcher/net/patch_set_format.h"
#include "patcher/net/progress_window.h"
#include "patcher/net/run_state.h"
#include "patcher/net/worker_jobs.h"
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
  const std::string list = LocalPatchFile(a_sPatch, "CHK");
  qx::net::ShowStatus("Verifying file signature for patch \"" + stem + "\", please wait...");
  qx::net::SendProgressRange(0, 10);
  qx::net::SetProgressStep(1);
  qx::net::StartActivityTimer();
  const bool valid =
      qx::net::WorkerVerifySignature(kPublicKeyFile, list, LocalPatchFile(a_sPatch, "SIG"), &VerifyFileSignature);
  qx::net::StopActivityTimer();
  if (!valid) {
    if (IsQuitRequested()) return false;
    AfxMessageBox(FormatString("The file '%s' is not a valid patch,\nor it has been tampered with. It will not be "
                               "applied.\nPlease contact %s for instructions on what to do.",
                               list.c_str(), qx::patcher::kSupportAddress),
                  MB_OK);
    // The list and its signature failed together: both are fetched again,
    // for a damaged signature of the right length would otherwise stay.
    ::DeleteFileA(list.c_str());
    ::DeleteFileA(LocalPatchFile(a_sPatch, "SIG").c_str());
    return false;
  }
  return CheckFileDigests(list.c_str());
}
