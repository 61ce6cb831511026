/*
 * Implements the reset declared in process_state.h: each call or assignment sets one piece of
 * process-wide patcher state back to the value a fresh process starts with.
 */
#include "tests/support/process_state.h"

#include "patcher/layout/pref_archive.h"
#include "patcher/net/my_thread.h"
#include "patcher/net/run_state.h"
#include "patcher/net/transfer_progress.h"
#include "patcher/resdb/item_template_patcher.h"
#include "patcher/resdb/resource_patch.h"
#include "patcher/resdb/rtpatch_entry.h"
#include "platform/ui/answers.h"
#include "platform/ui/renderer.h"
#include "platform/ui/transcript.h"

namespace qx::test {

void ResetProcessState() {
  // The worker is stopped before the progress record and callbacks are reset, so no job of it can
  // still use them while they change.
  MyThread_c::StopWorker();
  ui::SetRenderer(nullptr);
  ui::CAnswerList::Instance().Clear();
  ui::CTranscript::Instance().Clear();
  SetQuitRequested(false);
  TransferProgress& progress = GetTransferProgress();
  progress.abortRequested = false;
  progress.bytesDone = 0;
  progress.bytesTotal = 0;
  progress.SetCurrentFileText("None");
  SetRTPatchEntry(nullptr, nullptr);
  SetPatchDatabaseProgressCallback(nullptr);
  SetItemDataProgressCallback(nullptr);
  ItemTemplatePatcher::ForgetReportedFailure();
  ClearPreferences();
}

}  // namespace qx::test
