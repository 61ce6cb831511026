// QuorvexPatcher.exe: brings the installed game to the version the servers
// require, or repairs it (maintenance), started by the game's launcher in the
// installation folder.
//
// The window is a real window on a desktop and is shown on the console
// elsewhere (QX_RENDERER chooses; see platform/ui/renderer_choice.h).
// Unattended runs and tests answer the program's questions in advance and
// read what it showed: QX_ANSWERS / QX_ANSWERS_FILE and QX_TRANSCRIPT (see
// platform/ui/answers.h).
//
// An argument of exactly "--help" or "--version" prints its text instead of
// opening the window; every other command line is read as the launcher means
// it (a target version is never either word). Exit status: 0 when the window
// has closed; 2 when the answers or transcript file named in the environment
// cannot be used (the window does not open and nothing is changed).
#include <cstdio>
#include <string>

#include "patcher/app/command_line_split.h"
#include "patcher/app/patcher_app.h"
#include "patcher/resources/resources.h"
#include "platform/os/command_line.h"
#include "platform/ui/answers.h"
#include "platform/ui/renderer_choice.h"
#include "platform/version.h"

namespace {

void PrintHelp() {
  std::fputs(
      "usage: QuorvexPatcher.exe [ARGUMENT [AUTOMATION [BACKUP]]]\n"
      "Brings the Quorvex Online installation in the working folder to the version the\n"
      "game's servers require, or repairs it. The game's launcher (Quorvex.exe) starts it\n"
      "in the installation folder. The window is a GTK window on a desktop, else it is\n"
      "shown on the console.\n"
      "\n"
      "ARGUMENT (the first word of the command line):\n"
      "  VERSION              the version the servers require: the patches from the\n"
      "                       installed version (the first line of version.id) to VERSION\n"
      "                       are downloaded, checked and applied\n"
      "  MAINTENANCE:VERSION  fetch again the files that Maintenance.dat names (in the\n"
      "                       per-user data folder), for the installed VERSION\n"
      "  /moveself            replace QuorvexPatcher.exe with the copy the launcher staged\n"
      "                       in the per-user data folder (patchertmp/QuorvexPatcher.exe)\n"
      "                       and start the launcher\n"
      "  (none)               start the launcher; with Quorvex.exe or patchw32.dll missing,\n"
      "                       repair the installation; with complete patch sets in Patches\\\n"
      "                       apply those\n"
      "AUTOMATION             a number; not 0 marks a run the launcher continues after a\n"
      "                       restart: no backup question, and \"Patching has completed.\"\n"
      "                       instead of the up-to-date message\n"
      "BACKUP                 a folder that receives each applied patch set (quoted when it\n"
      "                       holds blanks)\n"
      "\n"
      "  --help               this text\n"
      "  --version            the build's version\n"
      "(each only as the whole argument)\n"
      "\n"
      "Environment:\n",
      stdout);
  std::fputs(qx::ui::AutomationHelp(), stdout);
  std::fputs(qx::ui::RendererHelp(), stdout);
  std::fputs(
      "  QUORVEX           the installation folder, when neither the working folder nor\n"
      "                    its parent holds cd_image\n"
      "  XDG_DATA_HOME     where the per-user data folder lies (Varnok/Quorvex Online/...\n"
      "                    under it, default ~/.local/share): the log QuorvexPatcher.err,\n"
      "                    Maintenance.dat, patchertmp/\n"
      "  HOME              the default of XDG_DATA_HOME and XDG_CONFIG_HOME\n"
      "  QX_REGISTRY_FILE  the registry store, read for the web browser's version (default\n"
      "                    $XDG_CONFIG_HOME/quorvex/registry.reg, else\n"
      "                    ~/.config/quorvex/registry.reg)\n"
      "  DISPLAY           the X display whose windows tell a running game client\n"
      "  QX_COMMAND_LINE   the command line word for word as the starting program gave\n"
      "                    it (set by the launcher's way of starting programs)\n"
      "  QX_REBOOT_COMMAND a program run in place of asking the system to restart (empty:\n"
      "                    the request fails), for tests and unattended machines\n"
      "  QX_FAIL_SOCKET_INIT\n"
      "                    for tests: not empty and not 0 makes the start-up's socket\n"
      "                    initialisation fail\n"
      "\n"
      "Exit status: 0 when the window has closed; 2 when the answers or transcript file\n"
      "cannot be used.\n",
      stdout);
}

}  // namespace

int main(int argc, char** argv) {
  qx::os::SetProcessCommandLine(argc, argv);
  // Read as the program reads its command line: only the whole argument counts.
  const std::string argument = ReadPatcherCommandLine(GetCommandLineA()).argument;
  if (argument == "--help") {
    PrintHelp();
    return 0;
  }
  if (argument == "--version") {
    std::printf("%s\n", qx::VersionLine("QuorvexPatcher.exe").c_str());
    return 0;
  }
  std::string error;
  if (!qx::ui::ConfigureFromEnvironment(&error)) {
    std::fprintf(stderr, "QuorvexPatcher: %s\n", error.c_str());
    return 2;
  }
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
