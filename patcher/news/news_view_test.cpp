/*
 * Tests the news-view choices against a throw-away installation whose registry file is named
 * through QX_REGISTRY_FILE. The fixture resets the renderer before and after each test, so no case
 * inherits a web-capable one. The first test writes the Version value in several forms and expects
 * the same answer with and without a web-capable renderer. The second expects the renderer to
 * decide when the value is absent. The third checks the address, the browser flag and the log for
 * each combination of address file and local patches.
 */
#include "patcher/news/news_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "patcher/resources/resource.h"
#include "patcher/resources/resources.h"
#include "platform/os/registry.h"
#include "platform/ui/renderer.h"
#include "tests/support/test_installation.h"

namespace {

namespace fs = std::filesystem;
using qx::test::TestInstallation;

constexpr const char* kKey = "Software\\Microsoft\\Internet Explorer\\ActiveX Compatibility";

class NewsViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QX_REGISTRY_FILE", (m_install / "registry.reg").c_str(), 1);
    qx::ui::SetRenderer(nullptr);
  }
  void TearDown() override {
    ::unsetenv("QX_REGISTRY_FILE");
    qx::ui::SetRenderer(nullptr);
  }
  TestInstallation m_install;
};

// A renderer with a web view.
class WebRenderer : public qx::ui::CRenderer {
 public:
  bool CanShowWebPages() const override { return true; }
};

TEST_F(NewsViewTest, TheRegistryDecidesWhenItHasAVersion) {
  const struct {
    const char* version;
    bool browser;
  } cases[] = {
      {"5.5", true},  {"4.0", true},   {"11.0.9600", true}, {"6", false},  {"3.02", false},
      {"abc", false}, {"abc.5", false}, {"", false},        {".7", false}, {"-1.0", true},  // compared unsigned
  };
  for (const auto& c : cases) {
    // The size counts the terminator, as a REG_SZ value is stored with it.
    const DWORD size = static_cast<DWORD>(std::strlen(c.version) + 1);
    ASSERT_EQ(SHSetValueA(HKEY_LOCAL_MACHINE, kKey, "Version", REG_SZ, c.version, size), ERROR_SUCCESS);
    EXPECT_EQ(qx::news::NewsBrowserAvailable(), c.browser) << c.version;
    qx::ui::SetRenderer(std::make_shared<WebRenderer>());
    EXPECT_EQ(qx::news::NewsBrowserAvailable(), c.browser) << c.version << ", whatever the renderer can do";
    qx::ui::SetRenderer(nullptr);
  }
  // A value that is no text of at most 199 characters says no.
  const DWORD number = 7;
  // A DWORD value fails the string-type check.
  SHSetValueA(HKEY_LOCAL_MACHINE, kKey, "Version", REG_DWORD, &number, sizeof number);
  EXPECT_FALSE(qx::news::NewsBrowserAvailable());
  // With its terminator this text takes 303 bytes, more than the 200-byte buffer holds, so the
  // read fails instead of being cut short.
  const std::string longText = "9." + std::string(300, '1');
  SHSetValueA(HKEY_LOCAL_MACHINE, kKey, "Version", REG_SZ, longText.c_str(), static_cast<DWORD>(longText.size() + 1));
  EXPECT_FALSE(qx::news::NewsBrowserAvailable());
}

TEST_F(NewsViewTest, WithoutTheValueTheRendererDecides) {
  // Relies on a fresh installation holding no Version value.
  EXPECT_FALSE(qx::news::NewsBrowserAvailable()) << "no renderer shows web pages today";
  qx::ui::SetRenderer(std::make_shared<WebRenderer>());
  EXPECT_TRUE(qx::news::NewsBrowserAvailable());
}

TEST_F(NewsViewTest, TheAddressComesFromTheAddressFileOrTheLocalNotes) {
  // Replaces Root()'s last character with a backslash, the ending ChooseNewsAddress requires.
  const std::string workDir = m_install.Root().substr(0, m_install.Root().size() - 1) + "\\";
  const std::string missingLog = qx::patcher::LoadPatcherString(IDS_NEWS_URL_MISSING) + "\n";
  // Pins the logged text of string IDS_NEWS_URL_MISSING plus its line end, so the log comparisons
  // below compare against known text.
  ASSERT_EQ(missingLog,
            "Warning: couldn't open file 'cd_image\\data\\patcher\\Quorvexpatcher.url'\n"
            "Will use http://www.quorvex-online.com/news/patchnews.html instead.\n");
  // "empty file" shows that an openable but empty file gives an empty address, not about:blank;
  // "first line" shows that the CR of a CRLF line is dropped.
  const struct {
    const char* name;
    const char* file;  // nullptr: no address file
    bool patchesPresent;
    std::string address;
    bool browserAfter;
    std::string log;
  } cases[] = {
      {"first line", "http://news.example/patch.html\r\nsecond line", false, "http://news.example/patch.html", true,
       ""},
      {"empty file", "", false, "", true, ""},
      {"no file", nullptr, false, "about:blank", true, missingLog},
      {"local notes", "http://news.example/patch.html\n", true, workDir + "Patches\\Changes.txt", false, ""},
      {"local notes, no file", nullptr, true, workDir + "Patches\\Changes.txt", false, missingLog},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestInstallation::ClearLog();
    // Each case starts without the address folder, so no file is left over from the previous case.
    fs::remove_all(m_install / "cd_image/data/patcher");
    if (c.file) {
      fs::create_directories(m_install / "cd_image/data/patcher");
      // Written in binary mode so the CRLF reaches the file unchanged, under a name whose letter
      // case differs from kNewsAddressFile; the cases expect it to be found all the same.
      std::ofstream(m_install / "cd_image/data/patcher/QuorvexPatcher.URL", std::ios::binary) << c.file;
    }
    // Starts as true so each case shows whether ChooseNewsAddress clears it.
    bool browser = true;
    EXPECT_EQ(qx::news::ChooseNewsAddress(workDir, c.patchesPresent, browser), c.address);
    EXPECT_EQ(browser, c.browserAfter);
    EXPECT_EQ(TestInstallation::LogText(), c.log);
  }
}

}  // namespace
