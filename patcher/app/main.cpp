// QuorvexPatcher.exe: brings the installed game to the version the servers
// require, or repairs it (maintenance), started by the game's launcher in the
// installation folder.
//
// The window is a real window on a desktop and is shown on the console
// elsewhere (QX_RENDERER chooses; see platform/ui/renderer_choice.h).
// Unattended runs and tests answer the program's questions in advance and
// read what it showed: QX_ANSWERS / QX_ANSWERS_FILE and QX_TRANSCRIPT (see
// platform/ui/answers.h).
#include <cstdio>
#include <string>

#include "patcher/app/patcher_app.h"
#include "patcher/resources/resources.h"
#include "platform/os/command_line.h"
#include "platform/ui/answers.h"
#include "platform/ui/renderer_choice.h"

int main(int argc, char** argv) {
  qx::os::SetProcessCommandLine(argc, argv);
  std::string error;
  if (!qx::ui::ConfigureFromEnvironment(&error)) std::fprintf(stderr, "QuorvexPatcher: %s\n", error.c_str());
  qx::ui::InstallRenderer("QuorvexPatcher");
  qx::patcher::RegisterPatcherResources();

  CQuorvexPatcherApp app;
  // InitInstance returns once the window has closed (always FALSE): no
  // message loop follows.
  app.InitInstance();
  const int status = app.ExitInstance();
  // The window closes and the renderer's thread ends while the program stands.
  qx::ui::SetRenderer(nullptr);
  return status;
}
