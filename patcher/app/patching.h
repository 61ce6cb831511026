// The parts of patch application (CQuorvexPatcherDlg::DoPatching, in
// patching.cpp) that need no window.
//
// RTPatchErrorText: the text shown for a binary-patch library result code,
// the table entry of the code (empty for a code the table does not know)
// followed by ". Current file: \"" + the file being patched + "\"".
//
// EmptyFolder deletes everything inside a folder, recursively, and leaves
// the folder itself. It works with paths only and never changes the process's
// working folder, so every other thread's relative names keep their meaning
// at every moment. Read-only files are made writable before they are deleted;
// links are deleted, never followed; a sub-folder that cannot be removed once
// emptied stays. A folder that does not exist (or is no folder) counts as
// empty. It stops at the first file it cannot delete: false, with that
// file's path in *a_psFailedFile.
//
// Thread-safe.
#pragma once

#include <string>

#include "platform/win32.h"

std::string RTPatchErrorText(DWORD a_nCode, const std::string& a_sCurrentFile);

// a_sFolder may end in '\' or '/'.
bool EmptyFolder(const std::string& a_sFolder, std::string* a_psFailedFile = nullptr);
