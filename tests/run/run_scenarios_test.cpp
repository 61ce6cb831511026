// Whole patch runs of the built QuorvexPatcher.exe, one case each: from the
// launcher's start to the window's last state, with what the installation
// holds afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "tests/run/run_test_support.h"
#include "tests/support/nginx_server.h"
#include "tools/httpd/http_server.h"

namespace qx::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const char* const kBackupQuestion =
    "Would you like to take a backup of the patch for future usage? If you click YES to this,\nthen if you have to "
    "reinstall at a later time, you can copy the patches manually into the Patches\\ folder,\nand the patcher "
    "won't have to download them again.\nClick NO if you don't want to take a backup the patches.";
const char* const kAborted = "Patching was aborted. Please try again later.";

std::string String(UINT a_nId) { return patcher::LoadPatcherString(a_nId); }

class RunScenarioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GameVersions_c::Get(); }

  // Serves the web root with the fault server and points the installation at it.
  void Serve() {
    std::string error;
    ASSERT_TRUE(m_server.Start(0, "127.0.0.1", &error)) << error;
    m_site.ServeWith(m_server.GetPort());
    m_game.UseServer(m_server.GetPort());
  }

  PatchWebRoot_c m_site;
  httpd::HttpServer_c m_server{m_site.Root()};
  GameInstallation_c m_game;
};

TEST_F(RunScenarioTest, AFreshRunReachesTheTargetOverTwoHopsFromNginx) {
  QX_REQUIRE_NGINX();
  NginxServer_c nginx(m_site.Root());
  std::string error;
  ASSERT_TRUE(nginx.Start(&error)) << error;
  m_site.ServeWith(nginx.GetPort());
  m_game.UseServer(nginx.GetPort());
  WriteFile(m_game / "Patches/Changes.txt", "notes of an earlier medium");

  const RunResult_t run = m_game.RunToTarget({"No", "Click:Start Quorvex Online"});
  EXPECT_EQ(run.exitStatus, 0) << run.output;
  EXPECT_EQ(m_game.Differences(2), "");
  EXPECT_FALSE(fs::exists(m_game / "Patches/Changes.txt")) << "the notes go with a completed run";
  EXPECT_EQ(run.Boxes(), std::vector<std::string>{kBackupQuestion});
  const std::vector<std::string> statuses = run.Statuses();
  EXPECT_THAT(statuses, Contains("Ready."));
  EXPECT_THAT(statuses, Contains("Checking status..."));
  EXPECT_THAT(statuses, Contains("Getting mapfile..."));
  EXPECT_EQ(run.LastStatus(), String(IDS_PATCHING_DONE));
  EXPECT_EQ(m_game.Launcher().CommandLines(), std::vector<std::string>{"Quorvex.exe"}) << "started by button 1";
  EXPECT_THAT(run.log, HasSubstr("Version info: QuorvexPatcher - Local version: 1.0 , Remote version: 1.2\n"));
  EXPECT_THAT(run.log, HasSubstr("Resource database patched successfully (from 'v1.1-v1.2.RES')\n"));
  EXPECT_THAT(run.log, HasSubstr("\nPatching all done.\n"));
}

}  // namespace
}  // namespace qx::test
