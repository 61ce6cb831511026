// The news page in the patcher's window (GTK renderer and WebKit, under
// Xvfb): the page served from loopback, hosted as the application hosts it,
// and a user's right click, keys and links on it. A fake "xdg-open" first on
// PATH stands in for the user's web browser and records what it is given.
// Screenshots: <build>/screenshots/patcher-news-*.png. Skipped where Xvfb is
// missing or the web view cannot start.
//
// WebKit's start-up is slow, so the cases that need a loaded page share one
// window in one test.
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "patcher/app/patcher_dlg.h"
#include "patcher/app/patcher_dlg_test_support.h"
#include "patcher/news/browser_host.h"
#include "patcher/news/news_view.h"
#include "patcher/resources/resource.h"
#include "platform/ui/gtk/gtk_test_support.h"
#include "platform/ui/message_queue.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "tests/support/test_installation.h"
#include "tools/httpd/http_server.h"

namespace {

using namespace std::chrono_literals;
using qx::test::RunInPatcherWindow;
using qx::ui::GtkControlView_t;
using qx::ui::GtkDialogView_t;
using qx::ui::test::WaitUntil;
using Clock = std::chrono::steady_clock;

// The window's longest wait for the news page: 51 passes of 100 ms.
constexpr auto kFullNewsWait = 5100ms;

// The news page: a text field, a link to a window of its own, and a script
// that reads the external object as the page loads. What reaches the page
// (keys, right clicks) is logged for the test to read.
constexpr const char* kNewsPage = R"(<html><head><title>Patch news</title>
<script>
var keys = [];
var rightClicks = 0;
document.addEventListener('keydown', function (e) { keys.push((e.ctrlKey ? 'Ctrl+' : '') + e.key); }, true);
document.addEventListener('contextmenu', function () { ++rightClicks; }, true);
</script></head>
<body style="font-family: sans-serif">
<h2>Quorvex Online 15.2</h2>
<p id="external"></p>
<p><input id="field" type="text" size="30"></p>
<p><a id="link" href="/forum.html" target="_blank">Discuss the update in the forum</a></p>
<script>document.getElementById('external').textContent = 'External: ' + window.external.xxyyzz;</script>
</body></html>
)";

class PatcherNewsGtkTest : public qx::test::ProcessStateTest, public qx::ui::test::GtkRendererTest {
 protected:
  void SetUp() override {
    ProcessStateTest::SetUp();
    // The tests run as root in CI, where WebKit's sandbox cannot start.
    ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    std::string why;
    if (!StartRenderer(&why)) GTEST_SKIP() << why;
    if (!m_renderer->CanShowWebPages()) {
      GTEST_SKIP() << "no web pages: qxwebview.so is not built, WebKit cannot start, or an earlier test of this "
                      "process started it on another renderer's thread (run the tests one per process, as ctest does)";
    }

    // The user's web browser: records each address it is asked to open.
    m_opened = m_opener / "opened.txt";
    const std::string opener = m_opener / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << m_opened << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    m_sPath = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (m_opener.str() + ":" + m_sPath).c_str(), 1);

    std::ofstream(m_site / "news.html") << kNewsPage;
    std::ofstream(m_site / "forum.html") << "<html><body>Forum</body></html>";
    std::string error;
    ASSERT_TRUE(m_server.Start(0, "127.0.0.1", &error)) << error;
    qx::test::WriteFile(m_install / "version.id", "15.1\r\n");

    // Hosting as the application enables it when the news may be a web page.
    AfxEnableControlContainer(&m_manager);
  }
  void TearDown() override {
    AfxEnableControlContainer(nullptr);
    if (!m_sPath.empty()) ::setenv("PATH", m_sPath.c_str(), 1);
    StopRenderer();
    ProcessStateTest::TearDown();
  }

  std::string Address(const std::string& a_sPage) const {
    return "http://127.0.0.1:" + std::to_string(m_server.GetPort()) + "/" + a_sPage;
  }
  void SetNewsAddress(const std::string& a_sAddress) {
    qx::test::WriteFile(m_install / "cd_image/data/patcher/Quorvexpatcher.url", a_sAddress + "\r\n");
  }

  // Opens the window through its whole start-up with the news as a web page
  // as the start-up decides it; `run` gets the window once its wait for the
  // page has ended, with the time the window took to get there.
  void RunWindow(const std::function<void(CQuorvexPatcherDlg&, Clock::duration)>& run) {
    Clock::time_point opened;
    const auto setUp = [&](CQuorvexPatcherDlg& a_rDialog) {
      a_rDialog.SetTargetVersion("15.2");
      a_rDialog.SetUseBrowser(qx::news::NewsBrowserAvailable());
      opened = Clock::now();
    };
    const auto body = [&](CQuorvexPatcherDlg& a_rDialog) { run(a_rDialog, Clock::now() - opened); };
    EXPECT_EQ(RunInPatcherWindow(body, setUp, qx::test::StartUp_t::kFull), IDOK);
  }

  // The page's answer to `script`, "(none)" when there is none.
  std::string Page(HWND a_hDialog, const std::string& a_sScript) {
    return m_renderer->RunPageScript(a_hDialog, IDC_BROWSER, a_sScript).value_or("(none)");
  }
  // The centre of page element `id`, in the view's pixels.
  std::pair<int, int> Centre(HWND a_hDialog, const std::string& a_sId) {
    std::istringstream place(Page(a_hDialog, "(function () { var r = document.getElementById('" + a_sId +
                                                 "').getBoundingClientRect(); return Math.round(r.left + r.width / 2) "
                                                 "+ ' ' + Math.round(r.top + r.height / 2); })()"));
    std::pair<int, int> at{-1, -1};
    place >> at.first >> at.second;
    return at;
  }
  // What the fake browser was asked to open, after the window has had
  // `a_wait` to hand it over (or until something arrived).
  std::string Opened(std::chrono::milliseconds a_wait) {
    std::string text;
    WaitUntil(
        [&] {
          qx::ui::PumpWaitingMessages();
          std::ifstream in(m_opened);
          text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
          return !text.empty();
        },
        a_wait);
    return text;
  }
  // Lets the window and the page handle what is under way.
  static void Settle(std::chrono::milliseconds a_time = 400ms) {
    WaitUntil(
        [] {
          qx::ui::PumpWaitingMessages();
          return false;
        },
        a_time);
  }

  qx::test::TestInstallation m_install;
  qx::test::TempDir m_site;
  qx::test::TempDir m_opener;
  std::string m_opened;
  std::string m_sPath;
  qx::httpd::HttpServer_c m_server{m_site.str()};
  CImpIDispatch m_external;
  CCustomOccManager m_manager{m_external};
};

TEST_F(PatcherNewsGtkTest, TheNewsPageIsPartOfTheWindowAndKeepsTheUserInIt) {
  SetNewsAddress(Address("news.html"));
  RunWindow([&](CQuorvexPatcherDlg& a_rDialog, Clock::duration a_waited) {
    const HWND self = a_rDialog.m_hWnd;
    EXPECT_LT(a_waited, kFullNewsWait) << "the page's load-finished ends the window's wait";

    const auto view = ViewWhen(self, [&](const GtkDialogView_t& v) {
      const GtkControlView_t* page = Control(v, IDC_BROWSER);
      return page && page->text == Address("news.html");
    });
    ASSERT_TRUE(view) << "the window does not show the news page";
    const GtkControlView_t& page = *Control(*view, IDC_BROWSER);
    EXPECT_EQ(page.widget, "WebKitWebView");
    EXPECT_FALSE(page.framed) << "the page has no border";
    EXPECT_FALSE(page.canGoBack) << "the page was loaded without a history entry";
    EXPECT_GT(page.width, 100);
    EXPECT_EQ(Control(*view, IDC_TEXTVIEW)->width, 1) << "the text view gave the page its place";
    Screenshot(self, "patcher-news-page");

    // The external object, read by the page's own script as it loaded and
    // by scripts now.
    EXPECT_EQ(Page(self, "document.getElementById('external').textContent"), "External: Wibble");
    const struct {
      const char* name;
      const char* value;
    } properties[] = {
        {"xxyyzz", "Wibble"}, {"xx", "Wibble"},       {"xxanything", "Wibble"},
        {"xyz", "undefined"}, {"XXyyzz", "undefined"}, {"yyzz", "undefined"},
    };
    for (const auto& p : properties) {
      EXPECT_EQ(Page(self, std::string("String(window.external['") + p.name + "'])"), p.value) << p.name;
    }

    // A right click reaches the page but shows no menu.
    const auto [fieldX, fieldY] = Centre(self, "field");
    ASSERT_GE(fieldX, 0) << "the page has no text field";
    EXPECT_TRUE(m_renderer->ClickControlAt(self, IDC_BROWSER, fieldX, fieldY, 3));
    EXPECT_TRUE(WaitUntil([&] { return Page(self, "String(rightClicks)") == "1"; })) << "the right click never arrived";
    Settle();
    EXPECT_EQ(m_renderer->ShownMenus(), 0) << "a context menu is shown";
    m_renderer->PressKey(self, "Escape");  // closes a menu the check missed

    // Plain keys reach the field; no Ctrl combination reaches the page.
    EXPECT_TRUE(m_renderer->ClickControlAt(self, IDC_BROWSER, fieldX, fieldY, 1));
    EXPECT_TRUE(WaitUntil([&] { return Page(self, "document.activeElement.id") == "field"; }));
    Page(self, "keys = []; 'ok'");
    EXPECT_TRUE(m_renderer->PressKey(self, "a"));
    for (const char* combination :
         {"Control_L+n", "Control_L+p", "Control_L+a", "Control_R+w", "Control_L+Shift_L+i"}) {
      EXPECT_TRUE(m_renderer->PressKey(self, combination)) << combination;
    }
    EXPECT_TRUE(m_renderer->PressKey(self, "b"));
    EXPECT_TRUE(WaitUntil([&] { return Page(self, "document.getElementById('field').value") == "ab"; }))
        << Page(self, "document.getElementById('field').value");
    Settle();
    EXPECT_EQ(Page(self, "keys.join(' ')"), "a b") << "only the plain keys reach the page";
    EXPECT_EQ(Page(self, "document.getElementById('field').value"), "ab");
    EXPECT_EQ(m_renderer->ShownMenus(), 0);
    EXPECT_TRUE(a_rDialog.IsModalRunning()) << "Ctrl+W or another key closed the window";
    Screenshot(self, "patcher-news-typed");

    // A link to a window of its own opens in the user's browser; the view
    // stays on the news page.
    const auto [linkX, linkY] = Centre(self, "link");
    EXPECT_TRUE(m_renderer->ClickControlAt(self, IDC_BROWSER, linkX, linkY, 1));
    EXPECT_EQ(Opened(5000ms), Address("forum.html") + "\n");
    Settle();
    EXPECT_EQ(Page(self, "location.href"), Address("news.html"));
    EXPECT_EQ(m_renderer->InspectDialog(self)->visible, true);
  });
}

// A page that cannot be loaded: WebKit's own error page, and the window's
// wait runs its full length.
TEST_F(PatcherNewsGtkTest, APageThatFailsShowsTheErrorPageAndTheWaitRunsFull) {
  // A port nobody listens on: the server's, once it has stopped.
  const std::string address = Address("news.html");
  m_server.Stop();
  SetNewsAddress(address);
  RunWindow([&](CQuorvexPatcherDlg& a_rDialog, Clock::duration a_waited) {
    const HWND self = a_rDialog.m_hWnd;
    EXPECT_GE(a_waited, kFullNewsWait - 100ms) << "no page finished loading, so the wait runs its full length";
    const auto view = ViewWhen(self, [&](const GtkDialogView_t& v) {
      const GtkControlView_t* page = Control(v, IDC_BROWSER);
      return page && page->text == address;
    });
    ASSERT_TRUE(view) << "the window does not show the page's address";
    const std::string text = Page(self, "document.body ? document.body.innerText : ''");
    EXPECT_NE(text.find("Could not connect"), std::string::npos) << text;
    Screenshot(self, "patcher-news-error");
  });
}

}  // namespace
