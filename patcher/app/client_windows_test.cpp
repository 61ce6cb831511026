// Running-client detection against a desktop of pretend programs.
#include "patcher/app/client_windows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/ui/answers.h"
#include "platform/ui/fake_desktop.h"
#include "platform/ui/renderer.h"
#include "platform/ui/transcript.h"

namespace {

using qx::ui::CFakeDesktop;
using qx::ui::CTranscript;
using qx::ui::TranscriptKind;

class ClientWindowsTest : public ::testing::Test {
 protected:
  // Each test starts with no canned answers and an empty transcript, so BoxTexts sees only the
  // message boxes of this test.
  void SetUp() override {
    qx::ui::SetRenderer(nullptr);
    qx::ui::CAnswerList::Instance().Clear();
    CTranscript::Instance().Clear();
    qx::ui::SetDesktop(m_desktop);
  }
  // Detaches the fake desktop so no later test enumerates it.
  void TearDown() override { qx::ui::SetDesktop(nullptr); }

  static std::vector<std::string> BoxTexts() {
    std::vector<std::string> texts;
    for (const auto& box : CTranscript::Instance().Entries(TranscriptKind::kMessageBox)) texts.push_back(box.text);
    return texts;
  }
  // "title: message" for every message posted, in order.
  std::vector<std::string> Posted() const {
    std::vector<std::string> out;
    for (const auto& p : m_desktop->Posted())
      out.push_back(p.title + ": " + (p.message == WM_CLOSE ? "close" : p.message == WM_QUIT ? "quit" : "other"));
    return out;
  }

  // The titles test replaces this per case, and Posted always reads the current desktop.
  std::shared_ptr<CFakeDesktop> m_desktop = std::make_shared<CFakeDesktop>();
};

// A title cut one character short of the launcher title still counts as a client. The client
// prefix without its trailing blank is left alone, and so is the licence title with anything after
// it.
TEST_F(ClientWindowsTest, TitlesDecideWhatIsAskedToQuitOrToClose) {
  const struct {
    const char* title;
    const char* posted;  // nullptr: left alone
    bool client;
  } cases[] = {
      {"Quorvex Online - Local version", "quit", false},
      {"QUORVEX ONLINE - LOCAL VERSION 15.2 (Beta)", "quit", false},
      {"End User License Agreement:", "quit", false},
      {"end user license agreement:", "quit", false},
      {"End User License Agreement: v2", nullptr, false},
      {"Quorvex", "quit", false},
      {"quorvex", "quit", false},
      {"Quorvex Online", "close", true},
      {"quorvex online", "close", true},
      {"Quorvex Online - Tharsis", "close", true},
      {"Quorvex Online - Local versio", "close", true},
      {"Quorvex Online -", nullptr, false},
      {"Quorvex Online Forum", nullptr, false},
      {"Quorvex Patcher", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // A new desktop per case keeps each case's posted list to its own single window.
    m_desktop = std::make_shared<CFakeDesktop>();
    qx::ui::SetDesktop(m_desktop);
    CTranscript::Instance().Clear();
    m_desktop->AddWindow(c.title, {/*closeAfter=*/0, /*quitAfter=*/0});
    // A 1 ms period keeps the check passes short.
    CloseRunningClients(1);
    EXPECT_EQ(Posted(), c.posted ? std::vector<std::string>{std::string(c.title) + ": " + c.posted}
                                 : std::vector<std::string>{});
    EXPECT_EQ(BoxTexts(), c.client ? std::vector<std::string>{qx::patcher::LoadPatcherString(IDS_CLIENT_RUNNING)}
                                   : std::vector<std::string>{});
    // Whatever the title, CloseRunningClients must leave all three flags false.
    EXPECT_FALSE(g_bFirstEnumPass || g_bCloseClientWindows || g_bClientWindowFound);
  }
}

TEST_F(ClientWindowsTest, ALauncherWindowIsAskedToQuitOnlyInTheFirstPass) {
  // Quit is posted only in the first pass, so this window sees one quit although it stays.
  m_desktop->AddWindow("Quorvex Online - Local version 15.1");  // ignores every request
  m_desktop->AddWindow("Quorvex Online - Tharsis", {/*closeAfter=*/2, -1});
  CloseRunningClients(1);
  EXPECT_EQ(Posted(), (std::vector<std::string>{"Quorvex Online - Local version 15.1: quit",
                                                "Quorvex Online - Tharsis: close"}));
  // Only the launcher window is expected to remain at the end.
  EXPECT_EQ(m_desktop->WindowCount(), 1u);
}

TEST_F(ClientWindowsTest, AClientThatStaysIsWaitedForWithAReminderEvery320Checks) {
  const auto client = m_desktop->AddWindow("Quorvex Online");  // ignores the close request
  // Three answers: one for the first notice and one for each of the two reminders.
  qx::ui::CAnswerList::Instance().Set({"OK", "OK", "OK"});
  // The client goes by itself once the second reminder has been answered.
  std::thread user([&] {
    while (BoxTexts().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Runs once three boxes are recorded, that is, once the second reminder has been answered.
    m_desktop->RemoveWindow(client);
  });
  CloseRunningClients(1);
  user.join();
  const std::string reminder = qx::patcher::LoadPatcherString(IDS_CLIENT_NOT_CLOSED);
  EXPECT_EQ(BoxTexts(), (std::vector<std::string>{qx::patcher::LoadPatcherString(IDS_CLIENT_RUNNING), reminder,
                                                  reminder}));
  // First pass, the closing pass, the check after it, then 2 x 320 checks
  // up to the second reminder (and a few more until the window went).
  EXPECT_GE(m_desktop->EnumerationCount(), 3 + 2 * kClientChecksPerReminder);
  // Worked bounds: at least 3 + 2 × 320 = 643 enumerations, at most 3 + 3 × 320 = 963. The upper
  // bound leaves up to one more reminder period for the removal to be seen.
  EXPECT_LE(m_desktop->EnumerationCount(), 3 + 3 * kClientChecksPerReminder);
  // The check passes never post, so only the closing pass sends WM_CLOSE.
  EXPECT_EQ(Posted(), std::vector<std::string>{"Quorvex Online: close"}) << "closing is asked once";
}

}  // namespace
