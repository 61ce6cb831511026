// Shuttler.exe: installs the patches of a medium into the game's installation.
//
// The window is a real window on a desktop and is shown on the console
// elsewhere (QX_RENDERER chooses; see platform/ui/renderer_choice.h).
// Unattended runs and tests answer the program's questions in advance and
// read what it showed: QX_ANSWERS / QX_ANSWERS_FILE and QX_TRANSCRIPT (see
// platform/ui/answers.h).
//
// Exit status: 0 the patches were installed and the patcher started; 1 the
// user cancelled or the installation failed; 2 the answers or transcript
// file named in the environment cannot be used (the window does not open).
// "--help" and "--version" print their text instead of opening the window.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/os/command_line.h"
#include "platform/ui/answers.h"
#include "platform/ui/renderer_choice.h"
#include "platform/version.h"
#include "shuttler/resources.h"
#include "shuttler/shuttler_app.h"

namespace {

void PrintHelp() {
  std::fputs(
      "usage: Shuttler.exe [SWITCH...] [ARGUMENT]\n"
      "Installs patches delivered on a medium. Run it from the medium's folder, which holds\n"
      "QuorvexPatcher.exe and a Patches folder: it finds the Quorvex Online installation\n"
      "(from the registry, by scanning the fixed drives, or as you browse to it), empties\n"
      "its Patches folder, copies the patcher and the patch files into it, and starts the\n"
      "patcher there with ARGUMENT as its whole command line. ARGUMENT is the first\n"
      "argument that is not a switch; switches (beginning with '-' or '/') are ignored.\n"
      "The window is a GTK window on a desktop, else it is shown on the console.\n"
      "\n"
      "  --help      this text\n"
      "  --version   the build's version\n"
      "\n"
      "Environment:\n",
      stdout);
  std::fputs(qx::ui::AutomationHelp(), stdout);
  std::fputs(qx::ui::RendererHelp(), stdout);
  std::fputs(
      "  QX_REGISTRY_FILE  the registry store, where HKEY_LOCAL_MACHINE\\Software\\Quorvex Online\n"
      "                    holds InstallPath (default $XDG_CONFIG_HOME/quorvex/registry.reg,\n"
      "                    else ~/.config/quorvex/registry.reg)\n"
      "  QX_MOUNTS_FILE    the mount table the drive scan reads (default /proc/self/mounts)\n"
      "\n"
      "Exit status: 0 the patches were installed and the patcher started; 1 cancelled or\n"
      "failed; 2 the answers or transcript file cannot be used.\n",
      stdout);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintHelp();
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      const auto& v = kShuttlerVersionInfo.fileVersion;
      std::printf("%s\nfile version %u.%u.%u.%u (%s)\n", qx::VersionLine("Shuttler.exe").c_str(),
                  unsigned{v[0]}, unsigned{v[1]}, unsigned{v[2]}, unsigned{v[3]}, kShuttlerVersionInfo.fileDescription);
      return 0;
    }
  }
  qx::os::SetProcessCommandLine(argc, argv);
  std::string error;
  if (!qx::ui::ConfigureFromEnvironment(&error)) {
    std::fprintf(stderr, "Shuttler: %s\n", error.c_str());
    return 2;
  }
  qx::ui::InstallRenderer("Shuttler");
  RegisterShuttlerResources();

  CShuttlerApp app;
  // InitInstance returns once the dialog has closed (always FALSE): no
  // message loop follows.
  app.InitInstance();
  const int status = app.ExitInstance();
  // The window closes and the renderer's thread ends while the program stands.
  qx::ui::SetRenderer(nullptr);
  return status;
}
