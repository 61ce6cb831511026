// CQuorvexPatcherApp: the patcher program. InitInstance is the whole life of
// the process; it always returns FALSE, so the program ends when it returns,
// and ExitInstance then shuts the ACE library down (0).
//
// Start-up, in this order:
//  1. the ACE library's object manager starts;
//  2. sockets are initialised; when they cannot be, the user is shown string
//     104, it goes to the log (the previous run's, which is kept), pending
//     renames are dropped (RemoveRenameIni) and the program ends;
//  3. the previous log is deleted;
//  4. a running game client is closed (client_windows.h);
//  5. the command line is read (command_line_split.h);
//  6. an argument containing "/moveself" replaces "QuorvexPatcher.exe" in the
//     working folder with the launcher's staged copy (the per-user data
//     folder's "patchertmp/QuorvexPatcher.exe") and starts "Quorvex.exe";
//  7. the window is made the application's main window and given the
//     automation flag and backup path, and whether the news may be a web
//     page (patcher/news/news_view.h); when it may, the news page's hosting
//     is enabled: the external object m_pExternalDispatch and the
//     control-container manager m_pOccManager (patcher/news/browser_host.h),
//     which the application owns until the window has gone; "Commandline: "
//     and "Argument: " go to the log;
//  8. without an argument, and without complete patch sets in "Patches\", it
//     is a direct start by the user: with "Quorvex.exe" and "patchw32.dll"
//     present the launcher is started and no window shows; with one of them
//     missing, the missing one is written to the per-user "Maintenance.dat"
//     and the window runs maintenance for the installed version
//     ("version.id"; when that file cannot be opened the user is told
//     "\"version.id\" is missing. Please reinstall." and the program ends);
//  9. an argument containing "MAINTENANCE:" runs maintenance for the version
//     after it; any other argument, without its leading white space, is the
//     version the patch run must reach; the window runs modally.
// Made and used on the program's main thread.
#pragma once

#include <memory>
#include <string>

#include "patcher/news/browser_host.h"
#include "platform/ui/app.h"

class CQuorvexPatcherDlg;

class CQuorvexPatcherApp : public CWinApp {
 public:
  CQuorvexPatcherApp();

  BOOL InitInstance() override;
  int ExitInstance() override;

 private:
  // "/moveself": replaces the patcher's executable and starts the launcher.
  void MoveSelf();
  // The direct start; false when the program ends here, otherwise true with
  // the maintenance command in a_rsCommand.
  bool DirectStart(std::string& a_rsCommand);
  // Sets the run's kind from the command (maintenance or target version).
  static void ChooseMode(CQuorvexPatcherDlg& a_rDialog, const std::string& a_sCommand);
  // Whether the news may be a web page; when so, enables its hosting.
  bool EnableNewsPage();

  // The news page's external object and its control-container manager;
  // null while the news are not a web page.
  std::unique_ptr<CImpIDispatch> m_pExternalDispatch;
  std::unique_ptr<CCustomOccManager> m_pOccManager;
};
