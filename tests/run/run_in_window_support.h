// Whole patch runs inside this process's own patcher window: the window, its
// start-up and the run entry as the program has them (without the wait for a
// news page), over an installation of the three-version game
// (run_test_support.h), for tests that watch or act on the window while the
// run goes on.
//
//  - InsideInstallation_c makes this process work in an installation for
//    its scope, as the program does in its own: the working folder, the
//    user's data folder and the install paths computed from them; the
//    launcher the run starts records its starts. The previous working folder
//    and paths come back at the end of the scope.
//  - RunInWindow opens the window (RunInPatcherWindow,
//    patcher/app/patcher_dlg_test_support.h) in the installation towards the
//    target version with the given answers list, and runs the real run entry
//    in it: `a_fnBefore` acts on the window first, `a_fnAfter` looks at it
//    once the run is over (both on the user-interface thread, either may be
//    empty). The window is then ended, unless the run ended it.
//
// Main thread of the test; one run at a time (the window, the working folder
// and the environment are the process's).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "patcher/app/patcher_dlg.h"
#include "patcher/app/patcher_dlg_test_support.h"
#include "patcher/base/install_paths.h"
#include "platform/ui/answers.h"
#include "tests/run/run_test_support.h"

namespace qx::test {

class InsideInstallation_c {
 public:
  explicit InsideInstallation_c(const GameInstallation_c& a_game) {
    m_previous = fs::current_path();
    fs::current_path(a_game.Root());
    ::setenv("XDG_DATA_HOME", a_game.AppDataFolder().c_str(), 1);
    ::setenv("QX_LAUNCHER_RECORD", a_game.Launcher().Record().c_str(), 1);
    ResetInstallPathsForTesting();
  }
  ~InsideInstallation_c() {
    fs::current_path(m_previous);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("QX_LAUNCHER_RECORD");
    ResetInstallPathsForTesting();
  }
  InsideInstallation_c(const InsideInstallation_c&) = delete;
  InsideInstallation_c& operator=(const InsideInstallation_c&) = delete;

 private:
  fs::path m_previous;
};

inline void RunInWindow(const GameInstallation_c& a_game, const std::vector<std::string>& a_answers,
                        const std::function<void(CQuorvexPatcherDlg&)>& a_fnBefore,
                        const std::function<void(CQuorvexPatcherDlg&)>& a_fnAfter) {
  InsideInstallation_c inside(a_game);
  ui::CAnswerList::Instance().Set(a_answers);
  RunInPatcherWindow(
      [&](CQuorvexPatcherDlg& a_rDialog) {
        if (a_fnBefore) a_fnBefore(a_rDialog);
        PatcherDlgAccess::RunTheRun(a_rDialog);
        if (a_fnAfter) a_fnAfter(a_rDialog);
      },
      [](CQuorvexPatcherDlg& a_rDialog) {
        a_rDialog.OnNavigateComplete();  // no news page to wait for
        a_rDialog.SetTargetVersion(kTargetVersion);
      },
      StartUp_t::kFull);
}

}  // namespace qx::test
