// The small files that let an interrupted patch run resume, and patch backups.
//
//  - "Patches\Status.inf": the resume status, one line without a line end:
//    "" (or no file) nothing pending, "1" downloading, "2" downloaded and
//    checked, "3" applying. ReadStatus gives its first line ("" when the file
//    cannot be opened or read; at most kMaxStatusLength characters are read,
//    which never changes how a status compares with "1", "2" or "3").
//    WriteStatus replaces it; when the file cannot be created, nothing
//    happens and the earlier value stays.
//  - A backup folder, chosen by the user (AskBackupFolder: the folder picker
//    titled "Select a folder to backup the patch to:"; the path ends in a
//    backslash, "" when cancelled) or given on the command line, receives
//    each applied set's four files and a "Status.inf" of "3"
//    (WriteTextFile), so the sets can be copied back into "Patches\" later.
//  - "Rename.ini" lists the launcher's pending renames. RemoveRenameIni
//    deletes it on the failure paths and logs "Removed Rename.ini.", or
//    "Couldn't remove Rename.ini due to error %u" with the file error's cause
//    (2 when there was none).
// Whether a complete set already lies in "Patches\" is the window's
// PatchesPresent (patcher_dlg.h).
//
// Paths are relative to the working folder, the installation folder.
// User-interface thread only.
#pragma once

#include <string>

inline constexpr const char* kStatusFile = "Patches\\Status.inf";
inline constexpr const char* kChangesFile = "Patches\\Changes.txt";
inline constexpr const char* kRenameFile = "Rename.ini";
inline constexpr unsigned kMaxStatusLength = 255;

std::string ReadStatus();
void WriteStatus(const std::string& a_sText);
// Creates (truncating) a_sPath and writes a_sText without a line end; false when it could not.
bool WriteTextFile(const std::string& a_sPath, const std::string& a_sText);

std::string AskBackupFolder();

void RemoveRenameIni();

// Whether a file (or folder) of that name exists.
bool FileExists(const std::string& a_sPath);
