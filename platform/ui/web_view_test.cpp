// Web view controls in the window model: how each is hosted (the enabled
// manager's site, asked as the dialog is made), navigation requests, and the
// events a renderer reports to the dialog.
#include "platform/ui/web_view.h"

#include <gtest/gtest.h>

#include "platform/ui/message_queue.h"
#include "platform/ui/ui_test_support.h"
#include "platform/ui/web_hosting.h"

namespace qx::ui::test {
namespace {

constexpr UINT kPageDialog = 910;
constexpr int kPage = 1004;

class HostedSite : public COleControlSite {
 public:
  void GetHostInfo(WebViewHostInfo_t& info) override {
    info.flags = DOCHOSTUIFLAG_NO3DBORDER;
    info.contextMenu = false;
    info.ctrlShortcuts = false;
    info.external = {{"xx", "Wibble"}};
  }
};

class HostedManager : public COccManager {
 public:
  std::unique_ptr<COleControlSite> CreateSite() override {
    ++sites;
    return std::make_unique<HostedSite>();
  }
  int sites = 0;
};

class WebViewTest : public UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    RegisterDialogTemplate(DialogTemplate_t{kPageDialog, "Page", WS_POPUP | WS_CAPTION, "MS Sans Serif", 8, 0, 0, 200,
                                            120,
                                            {
                                                {kPage, ControlKind::kBrowser, "", 4, 4, 192, 90},
                                                {IDOK, ControlKind::kDefaultButton, "OK", 140, 100, 50, 14},
                                            }});
  }
  void TearDown() override {
    AfxEnableControlContainer(nullptr);
    UiTest::TearDown();
  }
  static WindowInfo_t Shown(CWnd* control) { return DescribeWindow(control->m_hWnd).value_or(WindowInfo_t{}); }
};

TEST_F(WebViewTest, EachWebViewIsHostedAsTheEnabledManagersSiteSays) {
  {
    TestDialog dialog(kPageDialog);
    ASSERT_TRUE(dialog.Create(kPageDialog));
    EXPECT_NE(dynamic_cast<CWebBrowser2*>(dialog.GetDlgItem(kPage)), nullptr) << "made all the same";
    EXPECT_FALSE(Shown(dialog.GetDlgItem(kPage)).webHost) << "no manager: not hosted";
  }
  {
    COccManager plain;
    AfxEnableControlContainer(&plain);
    TestDialog dialog(kPageDialog);
    ASSERT_TRUE(dialog.Create(kPageDialog));
    const auto host = Shown(dialog.GetDlgItem(kPage)).webHost;
    ASSERT_TRUE(host);
    EXPECT_EQ(host->flags, 0u);
    EXPECT_TRUE(host->contextMenu);
    EXPECT_TRUE(host->ctrlShortcuts);
    EXPECT_TRUE(host->external.empty());
    EXPECT_FALSE(Shown(dialog.GetDlgItem(IDOK)).webHost) << "only web views are hosted";
  }
  {
    HostedManager manager;
    AfxEnableControlContainer(&manager);
    TestDialog dialog(kPageDialog);
    ASSERT_TRUE(dialog.Create(kPageDialog));
    EXPECT_EQ(manager.sites, 1);
    const auto host = Shown(dialog.GetDlgItem(kPage)).webHost;
    ASSERT_TRUE(host);
    EXPECT_EQ(host->flags, DOCHOSTUIFLAG_NO3DBORDER);
    EXPECT_FALSE(host->contextMenu);
    EXPECT_FALSE(host->ctrlShortcuts);
    ASSERT_EQ(host->external.size(), 1u);
    EXPECT_EQ(host->external[0].namePrefix, "xx");
    EXPECT_EQ(host->external[0].value, "Wibble");
  }
  // A manager that goes is no longer enabled: nothing refers to it.
  TestDialog dialog(kPageDialog);
  ASSERT_TRUE(dialog.Create(kPageDialog));
  EXPECT_FALSE(Shown(dialog.GetDlgItem(kPage)).webHost);
}

TEST_F(WebViewTest, NavigationRequestsAreCountedSoThatARepeatedAddressLoadsAgain) {
  TestDialog dialog(kPageDialog);
  ASSERT_TRUE(dialog.Create(kPageDialog));
  auto* page = static_cast<CWebBrowser2*>(dialog.GetDlgItem(kPage));
  EXPECT_EQ(Shown(page).navigations, 0u);
  page->Navigate2("http://127.0.0.1:1/news.html", navNoHistory);
  page->Navigate2("http://127.0.0.1:1/news.html", navNoHistory);
  WindowInfo_t shown = Shown(page);
  EXPECT_EQ(shown.navigations, 2u);
  EXPECT_EQ(shown.navigateAddress, "http://127.0.0.1:1/news.html");
  EXPECT_EQ(shown.navigateFlags, navNoHistory);
  page->Navigate2("about:blank");
  shown = Shown(page);
  EXPECT_EQ(shown.navigations, 3u);
  EXPECT_EQ(shown.navigateAddress, "about:blank");
  EXPECT_EQ(shown.navigateFlags, 0u);
}

TEST_F(WebViewTest, EventsReachTheDialogAsCommandsWithTheirAddresses) {
  TestDialog dialog(kPageDialog);
  ASSERT_TRUE(dialog.Create(kPageDialog));
  auto* page = static_cast<CWebBrowser2*>(dialog.GetDlgItem(kPage));
  OnOtherThread([&] {  // as a renderer's thread reports
    EXPECT_TRUE(ReportWebViewEvent(page->m_hWnd, DISPID_NEWWINDOW3, "http://a.example/1"));
    EXPECT_TRUE(ReportWebViewEvent(page->m_hWnd, DISPID_NAVIGATECOMPLETE2, "http://a.example/news"));
    EXPECT_TRUE(ReportWebViewEvent(page->m_hWnd, DISPID_NEWWINDOW3, "http://a.example/2"));
  });
  PumpWaitingMessages();
  const std::vector<std::string> commands(3, "command " + std::to_string(kPage));
  std::vector<std::string> events = dialog.Events();
  events.erase(events.begin());  // "init"
  EXPECT_EQ(events, commands);
  // Each kind in the order reported; none waits once taken.
  EXPECT_EQ(page->TakeEventAddress(DISPID_NEWWINDOW3), "http://a.example/1");
  EXPECT_EQ(page->TakeEventAddress(DISPID_NEWWINDOW3), "http://a.example/2");
  EXPECT_EQ(page->TakeEventAddress(DISPID_NEWWINDOW3), std::nullopt);
  EXPECT_EQ(page->TakeEventAddress(DISPID_NAVIGATECOMPLETE2), "http://a.example/news");

  // A flood keeps the newest; anything but a web view is refused.
  for (std::size_t i = 0; i < kMaxWebViewEvents + 10; ++i) {
    ReportWebViewEvent(page->m_hWnd, DISPID_NEWWINDOW3, "http://flood.example/" + std::to_string(i));
  }
  EXPECT_EQ(page->TakeEventAddress(DISPID_NEWWINDOW3), "http://flood.example/10");
  EXPECT_FALSE(ReportWebViewEvent(dialog.GetDlgItem(IDOK)->m_hWnd, DISPID_NEWWINDOW3, "http://b.example/"));
  EXPECT_FALSE(ReportWebViewEvent(dialog.m_hWnd, DISPID_NEWWINDOW3, "http://b.example/"));
}

}  // namespace
}  // namespace qx::ui::test
