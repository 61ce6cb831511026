/*
 * Holds the status-file and small file helpers used when a run starts or resumes, plus the two
 * dialog methods that look at "Patches\" for a set. PatchesPresent decides whether a set is ready,
 * using either a status of "3" or above together with the changes file, or the three files named
 * after the local and target versions. RecoverInterruptedApplication uses a status of "3" to find
 * a set that a stopped run left behind: it sets the route to start at that set when its .RTP
 * remains, or disposes of the remaining files when it does not. The status is cleared once no .RTP
 * is left.
 */
#include "patcher/app/resume_status.h"

#include <algorithm>
#include <cstring>

#include "patcher/app/patcher_dlg.h"
#include "patcher/base/patcher_log.h"
#include "patcher/net/local_patches.h"
#include "patcher/net/patch_set_format.h"
#include "platform/format.h"
#include "platform/fs/file_find.h"
#include "platform/fs/stdio_file.h"
#include "platform/text.h"
#include "platform/ui/folder_picker.h"

std::string ReadStatus() {
  CStdioFile file;
  // A missing or locked status file reads as an empty status.
  if (!file.Open(kStatusFile, CFile::modeRead | CFile::shareDenyWrite | CFile::typeText)) return "";
  char line[kMaxStatusLength + 1] = {};
  try {
    // Only the first line is read, at most kMaxStatusLength characters. A read failure of either
    // kind gives an empty status.
    if (!file.ReadString(line, sizeof line)) line[0] = '\0';
  } catch (const CFileException&) {
    line[0] = '\0';
  }
  // Abort closes the file without throwing, which suits a read-only handle.
  file.Abort();
  std::string status(line);
  // ReadString keeps the newline, so it is stripped. For example, "3\n" becomes "3".
  if (!status.empty() && status.back() == '\n') status.pop_back();
  return status;
}

bool WriteTextFile(const std::string& a_sPath, const std::string& a_sText) {
  CStdioFile file;
  // modeCreate truncates an existing file, so the text replaces the old contents.
  if (!file.Open(a_sPath.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::typeText)) return false;
  try {
    file.WriteString(a_sText.c_str());
    file.Close();
  } catch (const CFileException&) {
    file.Abort();
    return false;
  }
  return true;
}

// The result is ignored, so a failed write leaves the old status in place.
void WriteStatus(const std::string& a_sText) { WriteTextFile(kStatusFile, a_sText); }

std::string AskBackupFolder() {
  BROWSEINFOA browse;
  browse.lpszTitle = "Select a folder to backup the patch to:";
  browse.ulFlags = BIF_RETURNONLYFSDIRS;
  LPITEMIDLIST chosen = SHBrowseForFolderA(&browse);
  if (!chosen) return "";
  char path[MAX_PATH] = {};
  const BOOL converted = SHGetPathFromIDListA(chosen, path);
  // The item list is freed whether or not the conversion succeeded.
  CoTaskMemFree(chosen);
  if (!converted) return "";
  std::string folder = path;
  // The trailing backslash lets callers append a file name directly, as in m_strBackupPath +
  // "Status.inf".
  if (folder.empty() || folder.back() != '\\') folder += '\\';
  return folder;
}

void RemoveRenameIni() {
  try {
    // This relative name resolves against the current working folder.
    CFile::Remove("rename.ini");
    WriteLog("Removed Rename.ini.");
  } catch (const CFileException& e) {
    WriteLog(FormatString("Couldn't remove Rename.ini due to error %u", static_cast<unsigned>(e.m_cause)));
  }
}

bool FileExists(const std::string& a_sPath) {
  CFileStatus status;
  return CFile::GetStatus(a_sPath.c_str(), status) != FALSE;
}

bool CQuorvexPatcherDlg::PatchesPresent() {
  // strcmp compares the status as text. "3" and "4" pass, while "" and "2" do not.
  bool present = std::strcmp(ReadStatus().c_str(), "3") >= 0 && FileExists(kChangesFile);
  if (!present && !m_strTargetVersion.empty()) {
    auto dashed = [](std::string a_sVersion) {
      std::replace(a_sVersion.begin(), a_sVersion.end(), '.', '-');
      return a_sVersion;
    };
    // For example, local version "1.2" and target "1.3" give "V1-2-V1-3", and a file for every
    // patch extension must exist.
    const std::string name = "V" + dashed(m_inet.GetLocalVersion()) + "-V" + dashed(m_strTargetVersion);
    present = std::all_of(kPatchExtensions.begin(), kPatchExtensions.end(), [&name](const char* a_pzExtension) {
      return FileExists(kPatchFolder + name + "." + a_pzExtension);
    });
  }
  m_bPatchesPresent = present;
  return present;
}

bool CQuorvexPatcherDlg::RecoverInterruptedApplication(const std::string& a_sInstalled) {
  if (ReadStatus() != "3" || a_sInstalled.empty()) return false;
  auto dashed = [](std::string a_sVersion) {
    std::replace(a_sVersion.begin(), a_sVersion.end(), '.', '-');
    return a_sVersion;
  };
  // The set in "Patches\" that leads to the installed version.
  std::string stem, from;
  CFileFind finder;
  // The loop ends at the first match because stem becomes non-empty, so later matching sets are
  // not looked at.
  for (BOOL more = finder.FindFile((std::string(kPatchFolder) + "V*.*").c_str()); more && stem.empty();) {
    more = finder.FindNextFile();
    if (finder.IsDots() || finder.IsDirectory()) continue;
    const std::string name = finder.GetFileName();
    // The last three characters are compared with the known extensions, ignoring case.
    const std::string extension = name.size() > 3 ? name.substr(name.size() - 3) : name;
    if (std::none_of(kPatchExtensions.begin(), kPatchExtensions.end(),
                     [&](const char* a_pzKnown) { return qx::EqualNoCase(extension, a_pzKnown); }))
      continue;
    std::string to;
    SplitLocalPatchStem(finder.GetFileTitle(), from, to);
    // Dots are turned into dashes on both sides, and case is ignored, so "1.3" matches a stem part
    // of "1-3".
    if (!from.empty() && qx::EqualNoCase(dashed(to), dashed(a_sInstalled))) stem = finder.GetFileTitle();
  }
  finder.Close();

  // A remaining .RTP means the set's second half may not have finished, so the route starts again
  // at the set's starting version.
  if (!stem.empty() && FileExists(kPatchFolder + stem + ".RTP")) {
    WriteLog("Applying " + stem + " again: the last run stopped while it was applied.");
    m_inet.SetRouteStart(from);
    return true;
  }
  if (!stem.empty()) {
    WriteLog("Disposing of the rest of " + stem + ": the last run stopped after it was applied.");
    // The backup folder from the arguments is used, so DisposeOfPatchFile moves the files there
    // rather than deleting them.
    m_strBackupPath = m_strArgBackupPath;
    for (const char* extension : kPatchExtensions) {
      if (FileExists(kPatchFolder + stem + "." + extension)) DisposeOfPatchFile(stem, extension);
    }
    if (!m_strBackupPath.empty()) WriteTextFile(m_strBackupPath + "Status.inf", "3");
  }
  // Nothing left to apply: the status is stale.
  if (!finder.FindFile((std::string(kPatchFolder) + "V*.RTP").c_str())) WriteStatus("");
  return false;
}
