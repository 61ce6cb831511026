// PatchServerAccess_c: construction, versions, and the version map of a server.
#include "patcher/net/patch_server_access.h"

#include <random>

#include "patcher/base/patcher_log.h"
#include "patcher/net/version_map.h"
#include "patcher/net/worker_jobs.h"
#include "platform/format.h"
#include "platform/fs/stdio_file.h"

namespace {

constexpr const char* kVersionFile = "version.id";

}  // namespace

// The constructor reads "version.id" once; if the file cannot be opened, m_sLocalVersion stays the
// empty default.
PatchServerAccess_c::PatchServerAccess_c() { GetLocalVersion(); }

PatchServerAccess_c::~PatchServerAccess_c() = default;

std::string PatchServerAccess_c::GetLocalVersion() {
  CStdioFile file;
  // A file that cannot be opened leaves m_sLocalVersion as it was and returns it.
  if (!file.Open(kVersionFile, CFile::modeRead | CFile::shareDenyWrite | CFile::typeText)) return m_sLocalVersion;
  std::string line;
  try {
    file.ReadString(line);  // an empty file gives an empty version
    m_sLocalVersion = line;
  } catch (const CFileException&) {
    // Unreadable: the value held so far stays.
  }
  file.Abort();
  return m_sLocalVersion;
}

std::size_t PatchServerAccess_c::ChooseFirstDimensionServer(std::size_t a_nCount) {
  static std::mt19937 generator{std::random_device{}()};
  // The distribution's upper bound is inclusive, so the result lies in 0 to a_nCount - 1. The
  // generator is seeded once per process and shared by every object.
  return std::uniform_int_distribution<std::size_t>(0, a_nCount - 1)(generator);
}

bool PatchServerAccess_c::GetMapFile() {
  // No map is needed in local mode, since SetLocalMode builds the route from the local sets.
  if (m_bLocalMode) return true;
  std::string path = FormatString("%s/map", m_currentServer.path.c_str());
  // Adds a leading slash to a server folder written without one, e.g. "patches" gives
  // "/patches/map", while "" already gives "/map".
  if (path.front() != '/') path.insert(0, 1, '/');
  std::string text;
  if (!qx::net::WorkerGetContents(m_currentServer.host, m_currentServer.port, path, text)) {
    WriteLog(FormatString("InetConnection_c::GetMapFile(%s:%i): Didn't get mapfile.", m_currentServer.host.c_str(),
                          m_currentServer.port));
    return false;
  }
  // The map is labelled with the server as "host:port", e.g. "a:80".
  const std::string source = FormatString("%s:%i", m_currentServer.host.c_str(), m_currentServer.port);
  RouteResult_t result = ComputeRoute(GetRouteStart(), m_sTargetVersion, ParseVersionMap(text, source));
  // The route is replaced only when ComputeRoute rebuilt it, so a failed map can leave the
  // previous route in place.
  if (result.routeRebuilt) m_route = std::move(result.route);
  return result.reachesTarget;
}
