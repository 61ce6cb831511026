// CQuorvexPatcherDlg::DoPatching: applying the route's patch sets, the
// binary-patch library's callback and its error texts, and EmptyFolder.
#include "patcher/app/patching.h"

#include <exception>
#include <string>
#include <vector>

#include "patcher/app/patcher_dlg.h"
#include "patcher/app/resume_status.h"
#include "patcher/base/install_paths.h"
#include "patcher/base/patcher_log.h"
#include "patcher/net/patch_set_format.h"
#include "patcher/net/run_state.h"
#include "patcher/resdb/block_database.h"
#include "patcher/resdb/resource_patch.h"
#include "patcher/resdb/rtpatch_entry.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/format.h"
#include "platform/fs/file.h"
#include "platform/fs/file_find.h"
#include "platform/fs/file_ops.h"
#include "platform/os/library.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_queue.h"

namespace {

// The database file that ApplyResourcePatch patches and RebuildResourceDatabase rebuilds.
// DoPatching stops before loading the library when this file is missing.
constexpr const char* kResourceDatabase = "cd_image\\data\\db\\ResourceDatabase.dat";
constexpr const char* kPatchLibrary = "patchw32.dll";
constexpr const char* kPatchEntry = "RTPatchApply32@12";
// The progress bar covers 0..1000 while PatchDatabase runs on the .res file.
constexpr int kDatabaseProgressRange = 1000;
// The bar's range during a rebuild when CountRecords gives less than 1, so the bar still has a
// range to move in.
constexpr long kRebuildRangeWithoutCount = 500000;
constexpr long kRebuildCallbackStep = 100;
// A callback id the library may send that needs nothing done.
constexpr UINT kCallbackNothing = 12;

// The binary-patch library's result codes and their texts.
struct RTPatchError_t {
  // The value compared against the result that RTPatchErrorText receives; the table lists each
  // code once.
  DWORD code;
  const char* text;
};

// RTPatchErrorText searches this table in order. A code that is not listed gives an empty text
// before the file suffix. Codes 16 and 24 share one text.
const RTPatchError_t kRTPatchErrors[] = {
    {1, "Illegal Input Option"},
    {2, "Insufficient memory"},
    {3, "Wrong password supplied"},
    {4, "Specified Update Directory does not exist"},
    {5, "Specified Update OR Backup Directory is not a valid directory"},
    {6, "Can Not Find Patch File"},
    {7, "Error opening patchfile"},
    {8, nullptr},  // names the support address: see RTPatchErrorText
    {9, "Patchfile is corrupted or not a real patchfile"},
    {10, "Failure Creating Backup Directory"},
    {11, "Failure Creating Backup Log File"},
    {12, "Failure Opening Backup Source File"},
    {13, "Failure Opening Backup Destination File"},
    {14, "Failure Writing Backup File"},
    {15, "Old File does not exist"},
    {16, "New File already exists"},
    {17, "Failure Opening Old File"},
    {18, "Failure Opening New File"},
    {19, "Failure Writing to File"},
    {20, "Failure Reading from Old File"},
    {21, "Failure Seeking to Position in File"},
    {22, "Failure Renaming File"},
    {23, "A Patch for a file was not found in Patch File"},
    {24, "New File already exists"},
    {25, "Verify of New File Failed. Possible Internal Error"},
    {26, "Failure Creating Overflow File (Disk full?)"},
    {27, "Overflow File Write Failure (Corrupt disk / Disk Full ?)"},
    {28, "Overflow File Read Failure"},
    {29, "Insufficient Disk Space to Apply Patch. Free up some space and try again"},
    {30, "Error opening serialization file"},
    {31, "Error reading serialization file"},
    {32, "Failure Setting File's Time/Date Stamp"},
    {33, "Failure creating temporary file"},
    {34, "Neither command line parameter specifed is an existing directory"},
    {35, "Only one file and one directory may be specified on command line"},
    {36, "Old file not found. However, a file of the same name was found. No update done since file contents do "
         "not match"},
    {37, "Error opening error message file"},
    {0x8001, "Error patching file"},
};

// The route entry's file stem: every '.' made '-', letter case kept.
std::string StemOf(std::string a_sEntry) {
  // For example, the entry "V1.0-V1.1" becomes "V1-0-V1-1". The patch files on disk are named
  // after this stem.
  for (char& c : a_sEntry) c = c == '.' ? '-' : c;
  return a_sEntry;
}

// The closing sentence of the message box that ApplyFilePatch shows on failure.
std::string SupportSentence() { return qx::patcher::LoadPatcherString(IDS_CONTACT_SUPPORT); }

}  // namespace

// For example, code 38 is not in the table, so the result is only ". Current file: \"a.dat\"".
std::string RTPatchErrorText(DWORD a_nCode, const std::string& a_sCurrentFile) {
  std::string text;
  for (const RTPatchError_t& error : kRTPatchErrors) {
    if (error.code != a_nCode) continue;
    // Only code 8 has a null text. Its message is assembled here so that it can end with the
    // support address constant.
    text = error.text ? error.text
                      : std::string("Patchfile is not compatible with the supplied patchw32.dll!\nThis is a "
                                    "programming error as the wrong version of patchw32.dll\n was used either when "
                                    "building the patch or when applying it.\nPlease report this to ") +
                            qx::patcher::kSupportAddress;
    break;
  }
  // The suffix is added for every code, including codes the table does not list, and it is added
  // even when the current file is empty.
  return text + ". Current file: \"" + a_sCurrentFile + "\"";
}

// The function works on full paths only and never changes the working folder.
bool EmptyFolder(const std::string& a_sFolder, std::string* a_psFailedFile) {
  std::string folder = a_sFolder;
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  CFileFind finder;
  // If the folder is missing or is a plain file, this search fails, the loop never runs, and the
  // result is true.
  BOOL more = finder.FindFile((folder + "\\*.*").c_str());
  while (more) {
    // As CFileFind requires, FindNextFile is called before each entry is read; it returns false
    // when the entry it just moved to is the last one. That last entry is still handled by this
    // same pass.
    more = finder.FindNextFile();
    const std::string name = finder.GetFileName();
    if (name.empty() || finder.IsDots()) continue;
    const std::string path = finder.GetFilePath();
    // A reparse point such as a directory link is not recursed into. It falls through and is
    // deleted as an entry, so whatever it points to is left alone.
    if (finder.IsDirectory() && !finder.MatchesMask(FILE_ATTRIBUTE_REPARSE_POINT)) {
      // A failure deep in the tree ends the whole walk at once, and *a_psFailedFile keeps the path
      // the inner call set.
      if (!EmptyFolder(path, a_psFailedFile)) return false;
      _rmdir(path.c_str());  // a folder that stays is no harm to the run
      continue;
    }
    // A read-only file is made writable first (a link is deleted as it is).
    bool deleted = DeleteFileA(path.c_str()) != FALSE;
    // Only an access-denied error on a read-only file gets a second try after its attributes are
    // reset. Any other failure ends the walk.
    if (!deleted && GetLastError() == ERROR_ACCESS_DENIED && finder.IsReadOnly()) {
      deleted = SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL) && DeleteFileA(path.c_str());
    }
    if (!deleted) {
      if (a_psFailedFile) *a_psFailedFile = path;
      return false;
    }
  }
  return true;
}

bool CQuorvexPatcherDlg::DoPatching() {
  CFileStatus status;
  // Without the database neither half of a patch set can be applied. rename.ini is removed so that
  // no pending renames are run against an install that has to be reinstalled.
  if (!CFile::GetStatus(kResourceDatabase, status)) {
    AfxMessageBox("The resource-database is missing from cd_image\\data\\db\\ !\nThis means that you have to "
                  "reinstall and patch again.");
    SetQuitRequested(true);
    RemoveRenameIni();
    return false;
  }

  // m_bPatching stays true for the whole loop. Every early return below clears it again.
  m_bPatching = true;
  HMODULE library = LoadLibraryA(kPatchLibrary);
  if (!library) {
    AfxMessageBox(std::string("The 'patchw32.dll' is missing. Please contact ") + qx::patcher::kSupportAddress);
    m_bPatching = false;
    SetQuitRequested(true);
    return false;
  }
  // The entry name carries the stdcall decoration for 12 bytes of arguments. That matches the
  // three arguments ApplyFilePatch passes.
  auto apply = reinterpret_cast<RTPATCHAPPLY32_FN>(GetProcAddress(library, kPatchEntry));
  if (!apply) {
    FreeLibrary(library);
    AfxMessageBox(std::string("The entrypoint in patchw32.dll was not found. Please contact ") +
                  qx::patcher::kSupportAddress);
    m_bPatching = false;
    SetQuitRequested(true);
    return false;
  }
  // The resource patch calls the library through the same entry and callback.
  SetRTPatchEntry(apply, &CQuorvexPatcherDlg::RTPatchCallback);

  // The callback adds this suffix to each file's status line. ApplyResourcePatch sets it per set,
  // and it is cleared again after the loop.
  m_strStatusSuffix.clear();
  bool result = true;
  // This is a reference, so erasing entries here changes the route held by m_inet. An entry is
  // removed only once it is fully applied.
  std::vector<std::string>& route = m_inet.GetRoute();
  while (!route.empty()) {
    const std::string entry = route.front();
    const std::string stem = StemOf(entry);
    // The resource patch runs first. The .rtp is applied only if that succeeds. Either failure has
    // already shown its message and set the quit request.
    if (!ApplyResourcePatch(entry, stem) || !ApplyFilePatch(apply, stem)) {
      result = false;
      break;
    }
    DisposeOfPatchSet(stem);
    // The "3" in the backup's Status.inf is written after the set's files have been moved there.
    if (!m_strBackupPath.empty()) WriteTextFile(m_strBackupPath + "Status.inf", "3");

    std::string stuck;
    if (!EmptyFolder(GetUserDataPath() + "PatchesUndo", &stuck)) {
      // This entry is applied; pending renames it left stay for the launcher.
      WriteLog("DoPatching(): Could not empty PatchesUndo: could not remove " + stuck);
      route.erase(route.begin());
      // The applied entry has already been erased, so a later run does not apply it again. A
      // restart is still flagged if renames are pending.
      if (FileExists(kRenameFile) || m_bDelayedPatching) m_bRestartPending = true;
      StopAfterFailure(false);
      result = false;
      break;
    }
    // A rename file or delayed patching means that later sets must wait until the launcher has
    // done the renames. This entry stays in the route because the loop breaks before the erase.
    if (FileExists(kRenameFile) || m_bDelayedPatching) {
      WriteLog("Detected renaming of files. Stopping patcher to do renaming.");
      m_bRestartPending = true;
      result = false;
      break;
    }
    route.erase(route.begin());
  }

  // The entry and callback are cleared before the library is freed, so the resource patch cannot
  // call into an unloaded module.
  SetRTPatchEntry(nullptr, nullptr);
  FreeLibrary(library);
  m_strStatusSuffix.clear();
  m_bPatching = false;
  return result;
}

// Every failure path uses this. Only a failure during patching removes rename.ini; the PatchesUndo
// failure passes false so that pending renames survive.
void CQuorvexPatcherDlg::StopAfterFailure(bool a_bRemoveRenameIni) {
  SetQuitRequested(true);
  m_bPatching = false;
  if (a_bRemoveRenameIni) RemoveRenameIni();
}

bool CQuorvexPatcherDlg::ApplyResourcePatch(const std::string& a_sEntry, const std::string& a_sStem) {
  // The rebuild is offered at most once per set. A second -10 after the rebuild falls through to
  // the failure branch.
  bool rebuildOffered = false;
  for (;;) {
    m_strStatusSuffix = "from " + a_sStem + ".RES";
    SetStatusText(FormatString(qx::patcher::LoadPatcherString(IDS_PATCHING_RDB).c_str(), a_sStem.c_str()));
    m_progress.SetRange32(0, kDatabaseProgressRange);
    m_progress.SetPos(0);
    int code = 0;
    try {
      // A failure of the database patch is reported as a negative return value. A thrown exception
      // is treated as fatal instead.
      code = PatchDatabase(kResourceDatabase, (kPatchFolder + a_sStem + ".res").c_str());
    } catch (...) {
      WriteLog("An exception caused the program to quit.");
      StopAfterFailure(true);
      return false;
    }
    // If the user answers No, the code stays -10 and the failure branch below handles it.
    if (code == -10 && !rebuildOffered) {
      rebuildOffered = true;
      if (AfxMessageBox("There seems to be a problem with the database file. Would you like me to try to fix it?",
                        MB_YESNO) == IDYES) {
        RebuildResourceDatabase();
        // The loop starts over by resetting the status text and progress bar, then retries the
        // same .res file.
        continue;
      }
    }
    if (code < 0) {
      std::string message = FormatString(qx::patcher::LoadPatcherString(IDS_PATCHDATABASE_FAILED).c_str(), code);
      if (code == -1) message += "\nCould not open patchfile!";
      AfxMessageBox("An unrecoverable error occured during patching. You might have to reinstall Quorvex Online to "
                    "play.");
      SetStatusText(message);
      WriteLog(message);
      StopAfterFailure(true);
      return false;
    }
    const std::string done = FormatString("Resource database patched successfully (from '%s.RES')", a_sEntry.c_str());
    SetStatusText(done);
    WriteLog(done);
    // This switches the suffix for the .rtp half, which ApplyFilePatch starts next.
    m_strStatusSuffix = "from " + a_sStem + ".RTP";
    return true;
  }
}

void CQuorvexPatcherDlg::RebuildResourceDatabase() {
  SetStatusText("Trying to rebuild database. This might take a while. Please wait...");
  BlockDatabaseRebuilder rebuilder(kResourceDatabase);
  const long count = rebuilder.CountRecords();
  // The record count becomes the bar's range directly. For example, 20000 records give a range of
  // 0..20000.
  m_progress.SetRange32(0, static_cast<int>(count < 1 ? kRebuildRangeWithoutCount : count));
  rebuilder.SetRebuildCallback(&CQuorvexPatcherDlg::RebuildProgress, kRebuildCallbackStep);
  rebuilder.Rebuild();  // the retried patch tells whether it helped
}

bool CQuorvexPatcherDlg::ApplyFilePatch(RTPATCHAPPLY32_FN a_pApply, const std::string& a_sStem) {
  m_progress.SetRange32(0, static_cast<int>(qx::rtpatch::kProgressMax));
  m_progress.SetPos(0);
  // A result of 0 is success. Any other result is turned into a message by RTPatchErrorText, with
  // m_strCurrentFile as set by the last file-name callback.
  const DWORD code = a_pApply((kPatchFolder + a_sStem + ".rtp").c_str(), &CQuorvexPatcherDlg::RTPatchCallback, TRUE);
  if (code == 0) return true;
  const std::string message = qx::patcher::LoadPatcherString(IDS_PATCH_FAILED) +
                              RTPatchErrorText(code, m_strCurrentFile) +
                              qx::patcher::LoadPatcherString(IDS_REINSTALL_TO_PLAY) + SupportSentence();
  AfxMessageBox(message);
  WriteLog(message);
  StopAfterFailure(true);
  return false;
}

void CQuorvexPatcherDlg::DisposeOfPatchSet(const std::string& a_sStem) {
  // Each patch-set extension is handled on its own, so a failure on one file does not stop the
  // others.
  for (const char* extension : kPatchExtensions) DisposeOfPatchFile(a_sStem, extension);
}

void CQuorvexPatcherDlg::DisposeOfPatchFile(const std::string& a_sStem, const char* a_pzExtension) {
  const std::string name = a_sStem + "." + a_pzExtension;
  const std::string source = m_strWorkDir + kPatchFolder + name;
  // With no backup folder, the applied set's files are deleted. A failed delete is only logged.
  if (m_strBackupPath.empty()) {
    try {
      CFile::Remove(source.c_str());
    } catch (const CFileException&) {
      WriteLog("DoPatching(): Could not remove patchfile" + source);
    }
    return;
  }
  const std::string destination = m_strBackupPath + name;
  if (MoveFileA(source.c_str(), destination.c_str())) return;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) {
    // The backup already holds this file, or the part of it that a stopped
    // run had copied: the applied set's file takes its place, rather than
    // staying in "Patches\" for good.
    if (DeleteFileA(destination.c_str()) && MoveFileA(source.c_str(), destination.c_str())) return;
    error = GetLastError();
  }
  // Access-denied and already-exists errors are left silent. Any other move failure is shown, but
  // the run goes on either way.
  if (error != ERROR_ACCESS_DENIED && error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) {
    AfxMessageBox("Couldn't move the patchfile from " + source + " to " + destination + "!");
  }
}

LPVOID CQuorvexPatcherDlg::RTPatchCallback(UINT a_nId, LPVOID a_pParm) {
  // The non-null pointer returned to the library for every case that lets it go on.
  static char s_go[] = "";
  // Messages are pumped on every call so the window keeps responding during a long patch. The quit
  // check comes after pumping so that a close made during the pump is seen.
  qx::ui::PumpWaitingMessages();
  if (IsQuitRequested()) return nullptr;
  CQuorvexPatcherDlg* dialog = MainDialog();
  // When no main dialog is available, nothing is updated and the library is allowed to continue.
  if (!dialog) return s_go;
  switch (a_nId) {
    case qx::rtpatch::kCallbackProgress:
      // The DWORD value is used as the bar position, inside the kProgressMax range that
      // ApplyFilePatch set.
      if (a_pParm) dialog->m_progress.SetPos(static_cast<int>(*static_cast<const DWORD*>(a_pParm)));
      break;
    case qx::rtpatch::kCallbackFileCount:
      // The file count starts the "done of total" numbering again for each .rtp file.
      dialog->m_nFilesTotal = a_pParm ? static_cast<int>(*static_cast<const DWORD*>(a_pParm)) : 0;
      dialog->m_nFilesDone = 0;
      WriteLog(FormatString("RTPatch wants to patch %i files", dialog->m_nFilesTotal));
      break;
    case qx::rtpatch::kCallbackFileName: {
      const char* name = a_pParm ? static_cast<const char*>(a_pParm) : "";
      // The count goes up before it is formatted, so the first file shows as 1 of the total.
      ++dialog->m_nFilesDone;
      dialog->SetStatusText(FormatString(qx::patcher::LoadPatcherString(IDS_PATCHING_FILE).c_str(), name,
                                         dialog->m_nFilesDone, dialog->m_nFilesTotal,
                                         dialog->m_strStatusSuffix.c_str()));
      dialog->m_strCurrentFile = name;
      WriteLog(FormatString("RTPatch patching file '%s'", name));
      break;
    }
    case qx::rtpatch::kCallbackFileDone:
      WriteLog("Patched file OK.");
      break;
    case kCallbackNothing:
      break;
    case qx::rtpatch::kCallbackMissingFile:
      AfxMessageBox("Didn't find file to patch!");
      WriteLog("Didn't find file to patch!");
      // Together with a quit request, this and the invalid-patch case are the only ones that
      // return null.
      return nullptr;
    case qx::rtpatch::kCallbackInvalidPatch:
      AfxMessageBox("Invalid patch file supplied.");
      WriteLog("Invalid patch file supplied.");
      return nullptr;
    case qx::rtpatch::kCallbackIdle:
      qx::ui::PumpWaitingMessages();
      break;
    case qx::rtpatch::kCallbackDelayed:
      WriteLog("RtPatch reported DELAYED PATCHING. User should be notified of reboot for changes to take effect.");
      // Both flags are set. DoPatching reads m_bDelayedPatching after the set to stop the run, and
      // m_bRestartPending to ask for a restart.
      dialog->m_bRestartPending = true;
      dialog->m_bDelayedPatching = true;
      break;
    default:
      // Ids not handled above are only logged, and patching goes on.
      WriteLog(FormatString("RTPatchApply32() got ID %i", static_cast<int>(a_nId)));
      break;
  }
  return s_go;
}
