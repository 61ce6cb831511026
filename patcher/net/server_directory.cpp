// PatchServerAccess_c: the patch servers of the dimension.
#include "patcher/net/server_directory.h"

#include "patcher/base/install_paths.h"
#include "patcher/base/patcher_log.h"
#include "patcher/net/progress_window.h"
#include "patcher/net/worker_jobs.h"
#include "patcher/resources/resources.h"
#include "platform/format.h"
#include "platform/ui/message_box.h"

namespace {

// Closing sentence appended to both error boxes of this file.
std::string SupportSentence() {
  return std::string("If this particular problem persists, contact ") + qx::patcher::kSupportAddress + " for help.";
}

}  // namespace

// Reads the local dimension server file, fetches "patchservers.txt" from the dimension servers in
// turn and passes the first list fetched to CheckPatchServers. That call decides the result.
bool PatchServerAccess_c::GetPatchServers() {
  if (m_bLocalMode) return true;

  const std::string file = GetClientRootPath() + kDimensionServerFile;
  const std::vector<DimensionServer_t> servers = ReadDimensionServers(file);
  if (servers.empty()) {
    const std::string text = FormatString("Error in '%s': Dimension is missing. Please reinstall.", file.c_str());
    WriteLog(text);
    AfxMessageBox(text, MB_OK);
    return false;
  }

  const std::size_t count = servers.size();
  // The modulo keeps an overridden choice in range, e.g. 7 among 3 servers gives index 1.
  const std::size_t first = ChooseFirstDimensionServer(count) % count;
  qx::net::SendProgressRange(0, static_cast<int>(count));
  qx::net::ShowStatus("Downloading patchserver information, please wait...");
  // Each dimension server is asked at most once, wrapping from the first choice: with first 2 and
  // count 3 the indexes are 2, 0 and 1. The progress bar advances by attempt number.
  for (std::size_t attempt = 1; attempt <= count; ++attempt) {
    const DimensionServer_t& server = servers[(first + attempt - 1) % count];
    qx::net::SendProgressPos(static_cast<int>(attempt));
    std::string list;
    // A server whose list cannot be fetched only moves the search on to the next one.
    if (!qx::net::WorkerGetContents(server.host, server.port, server.path, list)) continue;
    if (CheckPatchServers(list)) {
      WriteLog("Patchserverinformation successfully downloaded.");
      qx::net::ShowStatus("Patchserverinformation successfully downloaded.");
      return true;
    }
    break;  // a list that was fetched but has no usable server ends the search
  }
  // Reached when every fetch failed or the fetched list had no usable server; in the latter case
  // CheckPatchServers has already shown its box.
  WriteLog("InetConnection_c::GetPatchServers(): Couldn't download patch.");
  qx::net::ShowStatus("An error occurred; couldn't download patch!");
  qx::net::SetStartButtonText("Quit");
  return false;
}

bool PatchServerAccess_c::CheckPatchServers(const std::string& a_sListText) {
  // A malformed list is reported but still checked with the servers parsed before the error.
  // Parsing appends to m_serverGroups without clearing it first.
  if (ParsePatchServerList(a_sListText, m_serverGroups) == ServerListEnd_t::kFieldWithoutColon)
    AfxMessageBox("Error in patchservers.txt on dimension-server." + SupportSentence(), MB_OK);

  int total = 0;
  for (const auto& group : m_serverGroups) total += static_cast<int>(group.size());
  qx::net::SendProgressRange(0, total);
  qx::net::ShowStatus("Checking patch-servers, please wait...");
  m_goodServers.clear();

  int failed = 0;
  for (const auto& group : m_serverGroups) {
    for (const ServerInfo_t& server : group) {
      // The bar shows the count of failed servers so far, so passing servers move it only at the
      // final SendProgressPos(total).
      qx::net::SendProgressPos(failed);
      // GetMapFile reads m_currentServer, so it is set before each check. After the loop it holds
      // the last server checked, whether that server passed or not.
      m_currentServer = server;
      // Every passing check may rebuild m_route, so the route left behind comes from the last
      // server whose map rebuilt it.
      if (GetMapFile()) {
        m_goodServers.push_back(server);
      } else {
        ++failed;
      }
    }
  }
  qx::net::SendProgressPos(total);

  // This also covers an empty list (total 0), which gets the same box and false.
  if (failed >= total) {
    const std::string text =
        "Could not find the requested patch on any of the specified patch-servers.\nPlease try again later.\n" +
        SupportSentence();
    WriteLog(text);
    AfxMessageBox(text, MB_OK);
    return false;
  }
  return true;
}
