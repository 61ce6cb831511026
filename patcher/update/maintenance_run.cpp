// InetConnection_c::Maintain: fetching damaged files again from the servers'
// maintenance folders.
#include "patcher/base/install_paths.h"
#include "patcher/base/patcher_log.h"
#include "patcher/integrity/file_digest.h"
#include "patcher/integrity/maintenance.h"
#include "patcher/net/server_failover.h"
#include "patcher/net/worker_jobs.h"
#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "patcher/update/inet_connection.h"
#include "platform/format.h"
#include "platform/fs/file_ops.h"
#include "platform/fs/path.h"
#include "platform/fs/stdio_file.h"
#include "platform/os/clock.h"
#include "platform/ui/message_box.h"

namespace {

// The lines of a text file with CR and LF removed; false when it cannot be opened.
bool ReadLines(const char* a_pzPath, std::vector<std::string>& a_rLines) {
  CStdioFile file;
  if (!file.Open(a_pzPath, CFile::modeRead | CFile::shareDenyWrite | CFile::typeText)) return false;
  std::string line;
  try {
    while (file.ReadString(line)) {
      std::erase(line, '\r');
      a_rLines.push_back(line);
    }
  } catch (const CFileException&) {
    // What was read is used.
  }
  file.Abort();
  return true;
}

// Whether a decompressed file has the digest its key stands for (a file
// requested otherwise has none to match).
bool MatchesItsKey(const MaintenanceFile_t& a_file) {
  if (!a_file.digest) return true;
  unsigned char digest[kDigestBytes];
  return ComputeFileMD5(a_file.name.c_str(), digest) && DigestText(digest) == *a_file.digest;
}

// How maintenance tells a file that no server delivered: each server is tried
// once, every file starts at the first server.
ServerFailover_c::Policy_t MaintenanceFailover() {
  ServerFailover_c::Policy_t policy;
  policy.heading = qx::patcher::LoadPatcherString(IDS_MAINTAIN_GET_FILE_ERROR);
  policy.abortCause = "because the user aborted the download process.";
  policy.cause = MaintenanceCause;
  policy.questionStyle = MB_RETRYCANCEL | MB_ICONEXCLAMATION;
  policy.logQuestion = true;
  return policy;
}

}  // namespace

bool InetConnection_c::Maintain(const std::string& a_sArgument) {
  const std::string version = MaintenanceVersion(a_sArgument);

  // A maintenance run has no target version of its own (the window gives the
  // connection an empty one). The server check then asks only that a server
  // delivers its map: with the installed version as the target every map
  // that can be fetched passes, and the route is left alone.
  // Maintenance needs the servers also while complete patch sets lie in
  // "Patches\" (local mode, where the lookup would find none): the lookup
  // runs as over the network, and local mode stays for everything else.
  const std::string targetVersion = m_sTargetVersion;
  const bool localMode = m_bLocalMode;
  if (m_sTargetVersion.empty() || m_sTargetVersion == "Not connected") m_sTargetVersion = m_sLocalVersion;
  m_bLocalMode = false;
  const bool haveServers = GetPatchServers();
  m_bLocalMode = localMode;
  m_sTargetVersion = targetVersion;
  if (!haveServers) {
    const std::string text = qx::patcher::LoadPatcherString(IDS_NO_PATCHSERVER_INFO);
    WriteLog(text);
    AfxMessageBox(text, MB_OK);
    return false;
  }

  const std::string requestFile = GetUserDataPath() + kMaintenanceRequestFile;
  std::string request;
  {
    CStdioFile file;
    if (!file.Open(requestFile.c_str(), CFile::modeRead | CFile::shareDenyWrite | CFile::typeText)) {
      AfxMessageBox("Fatal Error! The patcher was told to do maintenance, but \"Maintenance.dat\" is missing.\n"
                    "This means that Quorvex.exe was not able to write the file.\n"
                    "Please check that you have enough free disk-space, and start Quorvex.exe again.",
                    MB_OK);
      return false;
    }
    try {
      file.ReadString(request);
    } catch (const CFileException&) {
      request.clear();
    }
    file.Abort();
  }
  ::DeleteFileA(requestFile.c_str());

  MaintenancePlan_t plan = SplitMaintenanceRequest(request);
  if (!plan.directNaming) {
    std::vector<std::string> lines;
    if (!ReadLines(kInstallChecksumList, lines)) WriteLog("Couldn't open checksums.chk file.");
    const MaintenancePairing_t pairing = PairMaintenanceTargets(plan, lines);
    if (pairing.listEntries != plan.files.size() || pairing.paired != plan.files.size())
      WriteLog("Internal error: Filemapping array had different size than filearray.");
  }

  for (const MaintenanceFile_t& file : plan.files) {
    if (!file.target) {
      // Without a local path the file has nowhere to go, and no other file's
      // path may be taken for it.
      WriteLog(FormatString("InetConnection_c::Maintain(): No local path for '%s' in checksums.chk.",
                            file.name.c_str()));
      WriteLog("Maintenance failed.");
      return false;
    }
    const std::string& target = *file.target;

    ServerFailover_c failover(m_goodServers, MaintenanceFailover());
    const auto serverPathOn = [&](const ServerInfo_t& a_server) {
      return MaintenanceServerPath(a_server.path, version, file.download);
    };
    const bool placed = failover.Fetch(
        [&](const ServerInfo_t& a_server) {
          m_currentServer = a_server;
          const std::string serverPath = serverPathOn(a_server);
          ::DeleteFileA(target.c_str());
          qx::net::WorkerSetTimeout(-1);
          WriteLog("Getting file " + serverPath + " to " + file.download);
          if (!qx::net::WorkerGetFile(a_server.host, a_server.port, serverPath, file.download))
            return ServerFailover_c::FailedTransfer();
          WriteLog("Decompressing " + file.download);
          if (!DecompressGzFile(file.download.c_str())) {
            WriteLog(FormatString("Error decompressing file '%s', getting it again...", file.download.c_str()));
            ::Sleep(500);
            return ServerFailover_c::Attempt_t{ServerFailover_c::Attempt_t::kStepFailed};
          }
          if (!MatchesItsKey(file)) {
            // Damaged or forged on this server: it replaces nothing.
            WriteLog(FormatString("InetConnection_c::Maintain(): '%s' does not match its checksum, getting it again...",
                                  file.name.c_str()));
            ::DeleteFileA(file.name.c_str());
            return ServerFailover_c::Attempt_t{ServerFailover_c::Attempt_t::kStepFailed};
          }
          if (!qx::fs::NamesEqual(file.name, target)) {
            if (!::MoveFileA(file.name.c_str(), target.c_str())) {
              WriteLog("Couldn't rename " + file.name + " to " + target);
              return ServerFailover_c::Attempt_t{ServerFailover_c::Attempt_t::kStepFailed};
            }
            WriteLog("Renamed " + file.name + " to " + target);
          }
          return ServerFailover_c::Attempt_t{};
        },
        serverPathOn);
    if (!placed) {
      WriteLog("Maintenance failed.");
      return false;
    }
  }
  return true;
}
