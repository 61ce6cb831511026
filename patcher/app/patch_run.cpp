// CQuorvexPatcherDlg::RunPatchRun: the run entry, started once by
// TIMER_START_RUN 100 ms after the window has been shown.
//
// This is where the run belongs: the maintenance run when a maintenance
// version is set, otherwise the patch run (database form check, patch-server
// lookup, then the patch loop: resume status, download, DoPatching, restart
// of the launcher or the end of the run with the buttons changed). It runs on
// the user-interface thread inside the timer event and keeps the window alive
// through the dispatching of its long steps. Until it is written the window
// opens, shows the news and waits for its user.
#include "patcher/app/patcher_dlg.h"

void CQuorvexPatcherDlg::RunPatchRun() {}
