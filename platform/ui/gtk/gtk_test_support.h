// Test support for the GTK renderer: an X server for the test process, the
// renderer on it, a user acting on another thread, and screenshots.
//
// GTK opens its display once per process, so the test process has one Xvfb
// (1024 x 768), started on first use; DISPLAY then names it. A test without
// Xvfb is skipped with the reason; a module that does not load fails the test.
// Screenshots are saved as <build folder>/screenshots/<name>.png.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ui/dialog.h"
#include "platform/ui/gtk/gtk_renderer.h"
#include "platform/ui/renderer_choice.h"
#include "tests/support/x_server.h"

namespace qx::ui::test {

// The test process's X server: its name, or "" with `why` set.
inline std::string TestDisplay(std::string* why) {
  if (!qx::test::XServer::Installed()) {
    *why = "Xvfb is not installed";
    return {};
  }
  static qx::test::XServer server("1024x768x24");
  if (server.name().empty()) *why = "Xvfb did not start";
  return server.name();
}

// Points DISPLAY at the test's X server; FALSE (with `why`) when there is none.
inline bool UseTestDisplay(std::string* why) {
  const std::string display = TestDisplay(why);
  if (display.empty()) return false;
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // No desktop session here: GTK's settings (the folder chooser's) stay in memory.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  return true;
}

inline std::string ScreenshotPath(const std::string& name) {
  const std::filesystem::path folder = std::filesystem::path(QX_BINARY_DIR) / "screenshots";
  std::filesystem::create_directories(folder);
  return (folder / (name + ".png")).string();
}

// Waits up to `limit` for `done`.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A GTK renderer installed for the test (skipped without a display). At the
// end the renderer goes and no GTK warning may have been logged.
class GtkRendererTest {
 protected:
  // Call from SetUp; returns FALSE when the test is to be skipped (`why`).
  bool StartRenderer(std::string* why) {
    if (!UseTestDisplay(why)) return false;
    std::string error;
    m_renderer = LoadGtkRenderer("", &error);
    EXPECT_NE(m_renderer, nullptr) << error;
    if (!m_renderer) {
      *why = error;
      return false;
    }
    SetRenderer(m_renderer);
    return true;
  }
  void StopRenderer() {
    if (!m_renderer) return;
    m_renderer->Flush();
    EXPECT_EQ(m_renderer->WarningCount(), 0) << "GTK logged warnings (see the test's output)";
    SetRenderer(nullptr);
    m_renderer.reset();
  }

  // The view of `dialog` once its window is on the screen with `ready` true.
  std::optional<GtkDialogView_t> ViewWhen(HWND dialog, const std::function<bool(const GtkDialogView_t&)>& ready,
                                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::optional<GtkDialogView_t> view;
    WaitUntil(
        [&] {
          view = m_renderer->InspectDialog(dialog);
          return view && view->visible && ready(*view);
        },
        limit);
    return view && view->visible && ready(*view) ? view : std::nullopt;
  }

  static const GtkControlView_t* Control(const GtkDialogView_t& view, int id) {
    for (const auto& c : view.controls) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }

  // Ends what a user thread left open: questions unanswered, `dialog` with -2.
  void GiveUp(HWND dialog) {
    m_renderer->WithdrawQuestions();
    if (dialog && IsWindow(dialog)) EndDialog(dialog, -2);
  }

  void Screenshot(HWND dialog, const std::string& name) {
    std::string error;
    EXPECT_TRUE(m_renderer->SaveScreenshot(dialog, ScreenshotPath(name), &error)) << name << ": " << error;
  }

  std::shared_ptr<CGtkRenderer> m_renderer;
};

// A user: runs `act` on a thread of its own while the test's thread runs the
// dialog; joined by Join() or the destructor. When `act` failed, `giveUp`
// runs (GiveUp below), so that a failing test ends instead of waiting for a
// click that will not come.
class UserThread {
 public:
  explicit UserThread(std::function<void()> act, std::function<void()> giveUp = nullptr)
      : m_thread([act = std::move(act), giveUp = std::move(giveUp)] {
          const int before = FailureCount();
          act();
          if (giveUp && FailureCount() != before) giveUp();
        }) {}
  ~UserThread() { Join(); }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  static int FailureCount() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return test ? test->result()->total_part_count() : 0;
  }

  std::thread m_thread;
};

}  // namespace qx::ui::test
