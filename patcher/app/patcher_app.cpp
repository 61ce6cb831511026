/*
 * Runs the patcher from start to end: InitInstance reads the command line once and picks one of
 * three paths. MoveSelf or DirectStart can end the program without a window. Otherwise the chosen
 * command goes to ChooseMode and the dialog runs modally. DirectStart can turn an empty command
 * into a "MAINTENANCE:" command, which ChooseMode then treats like one from the launcher. The news
 * hosting objects made by EnableNewsPage stay alive until DoModal has returned.
 */
#include "patcher/app/patcher_app.h"

#include <ace/Init_ACE.h>

#include <cstdio>
#include <cwctype>

#include "patcher/app/client_windows.h"
#include "patcher/app/command_line_split.h"
#include "patcher/app/launcher_start.h"
#include "patcher/app/patcher_dlg.h"
#include "patcher/app/resume_status.h"
#include "patcher/base/install_paths.h"
#include "patcher/base/patcher_log.h"
#include "patcher/news/news_view.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/fs/file_ops.h"
#include "platform/fs/stdio_file.h"
#include "platform/net/socket.h"
#include "platform/os/command_line.h"
#include "platform/ui/message_box.h"

namespace {

constexpr const char* kMoveSelfArgument = "/moveself";
constexpr const char* kMaintenanceArgument = "MAINTENANCE:";
// The length of "MAINTENANCE:" (11 letters and the colon), which ChooseMode skips. It must change
// together with kMaintenanceArgument.
constexpr std::size_t kMaintenanceArgumentLength = 12;
constexpr const char* kPatcherProgram = "QuorvexPatcher.exe";
constexpr const char* kLauncherProgram = "Quorvex.exe";
constexpr const char* kPatchLibrary = "patchw32.dll";

// Whether a_sPath names a file (not a folder).
bool IsFile(const std::string& a_sPath) {
  CFileStatus status;
  // A path that GetStatus cannot find gives false, and so does a folder.
  return CFile::GetStatus(a_sPath.c_str(), status) && !(status.m_attribute & CFile::directory);
}

}  // namespace

CQuorvexPatcherApp::CQuorvexPatcherApp() : CWinApp("QuorvexPatcher") {}

BOOL CQuorvexPatcherApp::InitInstance() {
  ACE::init();
  if (!AfxSocketInit()) {
    const std::string message = qx::patcher::LoadPatcherString(IDS_SOCKETS_INIT_FAILED);
    AfxMessageBox(message, MB_OK);
    WriteLog(message);
    RemoveRenameIni();
    return FALSE;
  }
  DeleteLog();
  CloseRunningClients();

  const std::string commandLine = GetCommandLineA();
  const PatcherCommandLine_t line = ReadPatcherCommandLine(commandLine);
  // A substring match, so "/moveself" anywhere in the argument counts. It is checked before the
  // dialog exists, so no window shows.
  if (line.argument.find(kMoveSelfArgument) != std::string::npos) {
    MoveSelf();
    return FALSE;
  }

  CQuorvexPatcherDlg dialog;
  // Set before DoModal so that MainDialog, through AfxGetMainWnd, finds this stack dialog from the
  // static progress callbacks.
  m_pMainWnd = &dialog;
  if (line.hasAutomation) dialog.SetAutomation(line.automation, line.backupPath);
  dialog.SetUseBrowser(EnableNewsPage());
  WriteLog("Commandline: " + commandLine);
  WriteLog("Argument: " + line.argument);

  std::string command = line.argument;
  // DirectStart runs only for an empty argument with no patch sets present. Its false covers both
  // the started launcher and a missing version.id, and the pointer is cleared so nothing refers to
  // the dialog.
  if (line.argument.empty() && !dialog.PatchesPresent() && !DirectStart(command)) {
    m_pMainWnd = nullptr;
    return FALSE;
  }
  ChooseMode(dialog, command);
  dialog.DoModal();
  // A null stream flushes every open output stream.
  std::fflush(nullptr);
  m_pMainWnd = nullptr;
  // The manager was built holding a reference to the dispatch object, so it is released first.
  m_pOccManager.reset();  // hosting ends with it
  m_pExternalDispatch.reset();
  return FALSE;
}

bool CQuorvexPatcherApp::EnableNewsPage() {
  if (!qx::news::NewsBrowserAvailable()) return false;
  m_pExternalDispatch = std::make_unique<CImpIDispatch>();
  m_pOccManager = std::make_unique<CCustomOccManager>(*m_pExternalDispatch);
  AfxEnableControlContainer(m_pOccManager.get());
  return true;
}

int CQuorvexPatcherApp::ExitInstance() {
  ACE::fini();
  return 0;
}

void CQuorvexPatcherApp::MoveSelf() {
  WriteLog("Requested to move self; attempting to do so.");
  const std::string source = GetUserDataPath() + "patchertmp/" + kPatcherProgram;
  // The old executable goes only when there is a staged one to take its place.
  const bool staged = IsFile(source);
  // A missing old executable is no obstacle; any other delete failure stops the move.
  if (staged && !DeleteFileA(kPatcherProgram) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    WriteLog("Unable to delete old QuorvexPatcher.exe");
    return;
  }
  // CopyFileA with TRUE refuses to overwrite, which is why the old file is deleted first. Without
  // a staged copy the code falls through to the error message.
  if (staged && CopyFileA(source.c_str(), kPatcherProgram, TRUE)) {
    WriteLog("Successfully moved patcher. Restarting launcher.");
    StartProgram(kLauncherProgram);
    return;
  }
  const std::string message = "Unable to copy from " + source + " to " + kPatcherProgram + ".";
  WriteLog(message);
  AfxMessageBox(message + " If this problem persists, please contact support.", MB_OK);
}

bool CQuorvexPatcherApp::DirectStart(std::string& a_rsCommand) {
  CStdioFile versionFile;
  if (!versionFile.Open("version.id", CFile::modeRead | CFile::shareDenyWrite | CFile::typeText)) {
    AfxMessageBox("\"version.id\" is missing. Please reinstall.", MB_OK);
    return false;
  }
  std::string version;
  try {
    // If ReadString throws, the version stays empty and the command becomes "MAINTENANCE:" with
    // nothing after it.
    versionFile.ReadString(version);
  } catch (const CFileException&) {
    version.clear();
  }
  versionFile.Abort();

  // The launcher is checked first, so only one name is written, even when both files are missing.
  const char* missing = !FileExists(kLauncherProgram) ? kLauncherProgram
                        : !FileExists(kPatchLibrary)  ? kPatchLibrary
                                                      : nullptr;
  if (!missing) {
    StartProgram(kLauncherProgram);
    // Returning false here ends the program after the launcher has been started, so no window
    // shows.
    return false;
  }
  // A line read as "1.2.3\r\n" gives the command "MAINTENANCE:1.2.3".
  std::erase_if(version, [](char a_c) { return a_c == '\r' || a_c == '\n'; });
  a_rsCommand = kMaintenanceArgument + version;
  // What maintenance must fetch again; when the file cannot be written the
  // maintenance run still starts.
  WriteTextFile(GetUserDataPath() + "Maintenance.dat", missing);
  return true;
}

void CQuorvexPatcherApp::ChooseMode(CQuorvexPatcherDlg& a_rDialog, const std::string& a_sCommand) {
  // The prefix can appear anywhere: "x MAINTENANCE:1.2" gives the version "1.2". Everything after
  // the prefix is kept.
  const std::size_t maintenance = a_sCommand.find(kMaintenanceArgument);
  if (maintenance != std::string::npos) {
    a_rDialog.SetMaintenanceVersion(a_sCommand.substr(maintenance + kMaintenanceArgumentLength));
    return;
  }
  std::size_t start = 0;
  while (start < a_sCommand.size() && std::iswspace(static_cast<unsigned char>(a_sCommand[start]))) ++start;
  a_rDialog.SetTargetVersion(a_sCommand.substr(start));
}
