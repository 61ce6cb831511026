// PatchServerAccess_c::GetPatches: the download of the route's patch sets.
#include "patcher/net/patch_download.h"

#include <cstdint>

#include "patcher/base/patcher_log.h"
#include "patcher/net/patch_server_access.h"
#include "patcher/net/patch_set_format.h"
#include "patcher/net/run_state.h"
#include "patcher/net/server_failover.h"
#include "patcher/net/socket_ex.h"
#include "patcher/net/worker_jobs.h"
#include "platform/format.h"
#include "platform/fs/file_ops.h"
#include "platform/ui/message_box.h"

namespace {

// Makes sure a folder of the installation exists.
bool EnsureFolder(const char* a_pzFolder) {
  const DWORD attributes = ::GetFileAttributesA(a_pzFolder);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return true;
  return ::CreateDirectoryA(a_pzFolder, nullptr) != FALSE;
}

// Bytes free for the user on the drive, as a 64-bit number.
std::uint64_t FreeSpace(const std::string& a_sDrive) {
  ULARGE_INTEGER available{};
  if (::GetDiskFreeSpaceExA(a_sDrive.c_str(), &available, nullptr, nullptr)) return available.QuadPart;
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  if (!::GetDiskFreeSpaceA(a_sDrive.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &totalClusters))
    return 0;
  return std::uint64_t{sectorsPerCluster} * bytesPerSector * freeClusters;
}

// The cause appended to "Error getting file '...'" for the socket error of
// the failed transfer (0 when it failed without one).
std::string PatchDownloadCause(int a_nSocketError) {
  switch (a_nSocketError) {
    case 10050: return " because the network is down.";
    case 10051: return " because the network is ureachable (no route to host).";
    case 10060: return " because of a timeout.";
    case 10064: return " because the sever is down.";
    case 10065: return " because the server is unreachable.";
    default: return FormatString(" Unknown error %u (File does not exist on server?)", static_cast<unsigned>(a_nSocketError));
  }
}

}  // namespace

ServerFailover_c::Policy_t DownloadFailover() {
  ServerFailover_c::Policy_t policy;
  policy.attemptsPerServer = 2;
  policy.retryLog = "InetConnection_c::GetFile() failed -> Retrying...";
  policy.nextServerLog = "InetConnection_c::GetFile() Couldn't get file several times in row. Trying new server";
  policy.heading = "InetConnection_c::GetPatches():\nError getting file '%s'";
  policy.abortCause = " because the user aborted the download process.";
  policy.cause = PatchDownloadCause;
  policy.questionStyle = MB_RETRYCANCEL;
  return policy;
}

std::string DownloadDrive(const std::string& a_sWorkingFolder) {
  for (const char* separator : {":\\", ":/"}) {
    const std::size_t at = a_sWorkingFolder.find(separator);
    if (at != std::string::npos) return a_sWorkingFolder.substr(0, at + 2);
  }
  if (!a_sWorkingFolder.empty() && a_sWorkingFolder.back() == '/') return a_sWorkingFolder;
  return a_sWorkingFolder + "/";
}

std::string DiskSpaceQuestion(std::uint64_t a_nNeeded, std::uint64_t a_nFree, const std::string& a_sDrive) {
  const std::uint64_t missing = a_nNeeded > a_nFree ? a_nNeeded - a_nFree : 0;
  return FormatString(
      "You need at least %llu Kb free space on drive '%s' to download the patches.\nThis means that you need to "
      "(manually) free up %llu Kb on drive '%s' to continue.\nClick OK to try again or Cancel to quit.",
      static_cast<unsigned long long>(a_nNeeded / 1024), a_sDrive.c_str(),
      static_cast<unsigned long long>(missing / 1024), a_sDrive.c_str());
}

bool PatchServerAccess_c::GetPatches() {
  if (m_bLocalMode) {
    // Patches from a medium or a copied folder are as untrusted as downloaded
    // ones: every set is verified before anything is applied.
    for (const std::string& patch : m_route) {
      if (!VerifyPatchSet(patch)) return false;
    }
    return true;
  }

  if (!EnsureFolder("Patches")) {
    AfxMessageBox("Could not create the Patches directory. Please make sure you have write permission in the "
                  "Quorvex Online directory.",
                  MB_OK | MB_ICONERROR);
    return false;
  }
  if (!EnsureFolder("PatchesUndo")) {
    AfxMessageBox("Could not create the PatchesUndo directory. Please make sure you have write permission in the "
                  "Quorvex Online directory.",
                  MB_OK | MB_ICONERROR);
    return false;
  }
  qx::net::WorkerSetTimeout(-1);

  // Size pass: what is still to be fetched, from the first server that can
  // tell the size of everything up to its last request.
  // Held in 64 bits: a long route may need more than 4 GB.
  std::uint64_t sum = 0;
  for (const ServerInfo_t& server : m_goodServers) {
    sum = 0;  // a repeated pass counts afresh
    m_currentServer = server;
    bool lastSucceeded = false;
    for (const std::string& patch : m_route) {
      for (const char* extension : kPatchExtensions) {
        const std::string remote = RemotePatchFile(server.path, patch, extension);
        std::int32_t size = 0;
        if (!qx::net::WorkerGetSize(server.host, server.port, remote, size) &&
            !qx::net::WorkerGetSize(server.host, server.port, remote, size)) {
          WriteLog(FormatString("InetConnection_c::GetPatches(): Error getting filesize for '%s'\n", remote.c_str()));
          lastSucceeded = false;
          break;
        }
        const std::int32_t present =
            SocketEx_c::GetLocalFileSize(LocalPatchFile(patch, extension).c_str(), SocketEx_c::kCountPartFiles);
        // A local file longer than the server's is fetched again from the start.
        sum += static_cast<std::uint64_t>(present <= size ? size - present : size);
        lastSucceeded = true;
      }
    }
    if (lastSucceeded) break;
  }
  const std::uint64_t needed = 3 * sum;

  // Disk space.
  char folder[MAX_PATH + 1] = {};
  const std::string drive = DownloadDrive(::GetCurrentDirectoryA(sizeof folder, folder) ? folder : ".");
  for (std::uint64_t available = FreeSpace(drive); available <= needed; available = FreeSpace(drive)) {
    if (AfxMessageBox(DiskSpaceQuestion(needed, available, drive), MB_OKCANCEL) == IDCANCEL) {
      WriteLog("InetConnection_c::GetPatches(): User aborted patch-download due to insufficient disk-space.");
      SetQuitRequested(true);
      return false;
    }
  }

  // Download pass.
  if (m_route.empty()) return false;
  if (m_goodServers.empty()) {
    WriteLog("InetConnection_c::GetPatches(): No patch server to download from.");
    return false;
  }
  // The server that delivered a file is asked first for the next one.
  ServerFailover_c failover(m_goodServers, DownloadFailover());
  for (const std::string& patch : m_route) {
    for (const char* extension : kPatchExtensions) {
      const std::string local = LocalPatchFile(patch, extension);
      const auto remoteOn = [&](const ServerInfo_t& a_server) {
        return RemotePatchFile(a_server.path, patch, extension);
      };
      const bool fetched = failover.Fetch(
          [&](const ServerInfo_t& a_server) {
            m_currentServer = a_server;
            qx::net::WorkerSetTimeout(-1);
            if (qx::net::WorkerGetFile(a_server.host, a_server.port, remoteOn(a_server), local))
              return ServerFailover_c::Attempt_t{};
            return ServerFailover_c::FailedTransfer();
          },
          remoteOn);
      if (!fetched) {
        qx::net::AbortTransfer();
        return false;
      }
    }
    if (!VerifyPatchSet(patch)) return false;
  }
  return true;
}
