// The GTK renderer's module: CGtkWindowRenderer and the entry the program
// looks up (see gtk_renderer.h for the contract).
#include "platform/ui/gtk/gtk_renderer.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "platform/ui/gtk/gtk_dialog.h"
#include "platform/ui/gtk/gtk_questions.h"
#include "platform/ui/gtk/gtk_thread.h"
#include "platform/ui/gtk/gtk_web_view.h"
#include "platform/ui/gtk/gtk_widgets.h"
#include "platform/ui/window.h"

namespace qx::ui::gtk {

namespace {

using namespace std::chrono_literals;

// Dialog controls sized for their dialog-unit places: the stock sizes of the
// theme's buttons, entries and title bars are taller than a dialog's rows.
// A dialog's controls change state at once, as the program sets it (no
// fading from disabled to enabled, which would also show a stale state).
constexpr const char* kDialogCss = R"(
.qx-dialog, .qx-dialog * { transition: none; animation: none; }
.qx-dialog button { min-height: 0; min-width: 0; padding: 0 6px; }
.qx-dialog button.image-button { padding: 0; }
.qx-dialog entry { min-height: 0; padding-top: 0; padding-bottom: 0; }
.qx-dialog checkbutton { padding: 0; }
.qx-dialog headerbar { min-height: 0; padding: 3px 6px; }
.qx-dialog headerbar button { min-height: 0; min-width: 0; padding: 3px; }
)";

// How long a probe waits for a widget to come on the screen.
constexpr auto kOnScreenLimit = 5s;

// An environment variable's value; "" when unset.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

class CGtkWindowRenderer final : public CGtkRenderer, public CGtkDialogHost {
 public:
  explicit CGtkWindowRenderer(std::shared_ptr<CGtkThread_c> thread)
      : m_thread(std::move(thread)),
        m_bUnattended(Environment("QX_UNATTENDED") == "1"),
        m_sScreenshot(Environment("QX_SCREENSHOT")) {
    m_thread->Post([this] {
      m_pCss = gtk_css_provider_new();
      gtk_css_provider_load_from_data(m_pCss, kDialogCss, -1, nullptr);
      gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(m_pCss),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    });
  }

  ~CGtkWindowRenderer() override {
    m_thread->Stop([this] {
      // Unanswered questions answer "nothing"; the windows go.
      while (!m_questions.empty()) m_questions.back()->Withdraw();
      m_views.clear();
      m_webViews.reset();
      if (m_pCss) {
        gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(m_pCss));
        g_object_unref(m_pCss);
      }
    });
  }

  bool OnGtkThread() const { return m_thread->OnThread(); }

  // -------------------------------------------------------------------------
  // Notifications: handed to the GTK thread, never waited for.

  void OnDialogCreated(HWND dialog) override {
    m_thread->Post([this, dialog] {
      auto view = std::make_unique<CGtkDialogView>(dialog, *this);
      if (view->Valid()) m_views.push_back(std::move(view));
    });
  }

  void OnDialogDestroyed(HWND dialog) override {
    m_thread->Post([this, dialog] {
      if (CGtkDialogView* view = FindView(dialog); view && gtk_widget_get_visible(GTK_WIDGET(view->Window()))) {
        WindowClosing(*view);
      }
      m_views.erase(std::remove_if(m_views.begin(), m_views.end(), [&](const auto& v) { return v->Handle() == dialog; }),
                    m_views.end());
    });
  }

  void OnTextChanged(HWND hwnd, const std::string&) override { Touch(hwnd); }
  void OnStateChanged(HWND hwnd) override { Touch(hwnd); }
  void OnProgressChanged(HWND control, int, int, int) override { Touch(control); }
  void OnRedraw(HWND hwnd) override { Touch(hwnd); }

  void OnBeep(UINT) override {
    m_thread->Post([] { gdk_display_beep(gdk_display_get_default()); });
  }

  // -------------------------------------------------------------------------
  // Questions: asked on the GTK thread, waited for here (a helper thread).

  bool IsInteractive() const override { return !m_bUnattended; }

  bool CanShowWebPages() const override {
    if (m_thread->OnThread()) return const_cast<CGtkWindowRenderer*>(this)->WebViews() != nullptr;
    return m_thread->Call<bool>([this] { return const_cast<CGtkWindowRenderer*>(this)->WebViews() != nullptr; },
                                false);
  }

  std::optional<int> AskMessageBox(const MessageBoxRequest_t& request) override {
    return Ask<int>([request](GtkWindow* owner, auto answered) {
      return CGtkQuestion::AskBox(request, owner, std::move(answered));
    }, request.owner);
  }

  std::optional<FolderAnswer_t> AskFolder(const FolderRequest_t& request) override {
    return Ask<FolderAnswer_t>([request](GtkWindow* owner, auto answered) {
      return CGtkQuestion::AskFolder(request, owner, std::move(answered));
    }, request.owner);
  }

  // -------------------------------------------------------------------------
  // CGtkDialogHost

  CGtkWebViewFactory* WebViews() override {
    if (!m_bWebViewsTried) {
      m_bWebViewsTried = true;
      std::string error;
      if (GtkWebViewEntry_t entry = LoadGtkWebViews(&error)) entry(&m_webViews, &error);
    }
    return m_webViews.get();
  }

  void WindowClosing(const CGtkDialogView& view) override {
    if (m_sScreenshot.empty()) return;
    const std::string error = DrawWindow(GTK_WIDGET(view.Window()), m_sScreenshot);
    if (!error.empty()) std::fprintf(stderr, "QX_SCREENSHOT: %s\n", error.c_str());
  }

  GtkWindow* CurrentOwner(HWND except) override {
    for (auto it = m_views.rbegin(); it != m_views.rend(); ++it) {
      if ((*it)->Handle() != except && gtk_widget_get_visible(GTK_WIDGET((*it)->Window()))) return (*it)->Window();
    }
    return nullptr;
  }

  // -------------------------------------------------------------------------
  // Probes

  // Read after the window's next paint, so that places and sizes are laid out.
  std::optional<GtkDialogView_t> InspectDialog(HWND dialog) override {
    auto result = std::make_shared<std::promise<std::optional<GtkDialogView_t>>>();
    std::future<std::optional<GtkDialogView_t>> future = result->get_future();
    m_thread->Post([this, dialog, result] {
      const CGtkDialogView* view = FindView(dialog);
      if (!view) {
        result->set_value(std::nullopt);
        return;
      }
      std::vector<GtkWidget*> windows;
      if (gtk_widget_get_mapped(GTK_WIDGET(view->Window()))) windows.push_back(GTK_WIDGET(view->Window()));
      WhenPainted(windows, [this, dialog, result] {
        const CGtkDialogView* shown = FindView(dialog);
        result->set_value(shown ? std::optional<GtkDialogView_t>(shown->Inspect()) : std::nullopt);
      });
    });
    if (future.wait_for(kOnScreenLimit) != std::future_status::ready) return std::nullopt;
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  std::optional<GtkQuestionView_t> InspectQuestion(int waitMs) override {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
      auto view = m_thread->Call<std::optional<GtkQuestionView_t>>(
          [this]() -> std::optional<GtkQuestionView_t> {
            if (m_questions.empty()) return std::nullopt;
            return m_questions.back()->Inspect();
          },
          std::nullopt);
      if (view || std::chrono::steady_clock::now() >= end) return view;
      std::this_thread::sleep_for(20ms);
    }
  }

  bool ClickControl(HWND dialog, int id) override {
    return ClickWhenShown([this, dialog, id]() -> GtkWidget* {
      const CGtkDialogView* view = FindView(dialog);
      return view ? view->ControlWidget(id) : nullptr;
    });
  }

  bool ClickQuestionButton(const std::string& label) override {
    return ClickWhenShown([this, label]() -> GtkWidget* {
      return m_questions.empty() ? nullptr : m_questions.back()->Button(label);
    });
  }

  bool ClickCloseBox(HWND dialog) override {
    return ClickWhenShown([this, dialog]() -> GtkWidget* {
      const CGtkDialogView* view = FindView(dialog);
      return view ? view->CloseBox() : nullptr;
    });
  }

  bool ClickControlAt(HWND dialog, int id, int x, int y, int button) override {
    return ActWhenShown(
        [this, dialog, id]() -> GtkWidget* {
          const CGtkDialogView* view = FindView(dialog);
          return view ? view->ControlWidget(id) : nullptr;
        },
        [x, y, button](GtkWidget* widget) { return SynthesizeClick(widget, std::pair<int, int>(x, y), button); });
  }

  std::optional<std::string> RunPageScript(HWND dialog, int id, const std::string& script) override {
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    std::future<std::optional<std::string>> result = answer->get_future();
    m_thread->Post([this, dialog, id, script, answer] {
      const CGtkDialogView* view = FindView(dialog);
      CGtkWebView* page = view ? view->WebView(id) : nullptr;
      if (!page) {
        answer->set_value(std::nullopt);
        return;
      }
      page->RunScript(script, [answer](std::optional<std::string> text) { answer->set_value(std::move(text)); });
    });
    if (result.wait_for(kOnScreenLimit) != std::future_status::ready) return std::nullopt;
    try {
      return result.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  }

  int ShownMenus() override {
    return m_thread->Call<int>(
        [] {
          int menus = 0;
          GList* windows = gtk_window_list_toplevels();
          for (GList* l = windows; l; l = l->next) {
            GtkWidget* window = GTK_WIDGET(l->data);
            GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
            if (gtk_widget_get_mapped(window) && child && GTK_IS_MENU(child)) ++menus;
          }
          g_list_free(windows);
          return menus;
        },
        -1);
  }

  bool PressKey(HWND dialog, const std::string& key) override {
    return ActWhenShown(
        [this, dialog]() -> GtkWidget* {
          const CGtkDialogView* view = FindView(dialog);
          return view ? GTK_WIDGET(view->Window()) : nullptr;
        },
        [key](GtkWidget* window) { return SynthesizeKey(window, key); });
  }

  bool ChooseSystemMenuItem(HWND dialog, UINT id) override {
    const bool opened = ClickWhenShown([this, dialog]() -> GtkWidget* {
      const CGtkDialogView* view = FindView(dialog);
      return view ? view->MenuButton() : nullptr;
    });
    return opened && ClickWhenShown([this, dialog, id]() -> GtkWidget* {
             const CGtkDialogView* view = FindView(dialog);
             return view ? view->MenuItem(id) : nullptr;
           });
  }

  bool SetChooserFolder(const std::string& folder) override {
    return m_thread->Call<bool>(
        [this, folder] {
          if (m_questions.empty() || !m_questions.back()->IsFolderChooser()) return false;
          return gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(m_questions.back()->Dialog()), folder.c_str()) !=
                 FALSE;
        },
        false);
  }

  void WithdrawQuestions() override {
    m_thread->Call<bool>(
        [this] {
          while (!m_questions.empty()) m_questions.back()->Withdraw();
          return true;
        },
        false);
  }

  bool SaveScreenshot(HWND dialog, const std::string& path, std::string* error) override {
    std::string ignored;
    if (!error) error = &ignored;
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = done->get_future();
    m_thread->Post([this, dialog, path, done] { Capture(dialog, path, done); });
    if (result.wait_for(10s) != std::future_status::ready) {
      *error = "the window was not drawn in time";
      return false;
    }
    try {
      *error = result.get();
    } catch (const std::future_error&) {
      *error = "the renderer stopped";
    }
    return error->empty();
  }

  void Flush() override {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> painted = done->get_future();
    m_thread->Post([this, done] { WhenPainted(ShownWindows(), [done] { done->set_value(); }); });
    painted.wait_for(kOnScreenLimit);
  }

  int WarningCount() override { return m_thread->WarningCount(); }

 private:
  // A change to show: one refresh of `hwnd` waits at a time, and it reads the
  // state when it runs, so a burst of changes costs one refresh.
  void Touch(HWND hwnd) {
    {
      std::lock_guard lock(m_dirtyLock);
      if (!m_dirty.insert(hwnd).second) return;
    }
    m_thread->Post([this, hwnd] {
      {
        std::lock_guard lock(m_dirtyLock);
        m_dirty.erase(hwnd);
      }
      const auto info = DescribeWindow(hwnd);
      if (!info) return;
      if (CGtkDialogView* view = FindView(info->isDialog ? hwnd : info->parent)) view->Refresh(*info);
    });
  }

  CGtkDialogView* FindView(HWND dialog) const {
    for (const auto& v : m_views) {
      if (v->Handle() == dialog) return v.get();
    }
    return nullptr;
  }

  // A question is modal to its owner's window when the owner is shown, else to
  // the program's current window.
  GtkWindow* OwnerWindow(HWND owner) {
    if (const CGtkDialogView* view = FindView(owner); view && gtk_widget_get_visible(GTK_WIDGET(view->Window()))) {
      return view->Window();
    }
    if (!m_questions.empty()) return GTK_WINDOW(m_questions.back()->Dialog());
    return CurrentOwner(nullptr);
  }

  void Track(CGtkQuestion* question) {
    m_questions.push_back(question);
    question->onGone = [this](CGtkQuestion* gone) {
      m_questions.erase(std::remove(m_questions.begin(), m_questions.end(), gone), m_questions.end());
    };
  }

  // Shows the question `show` makes (on the GTK thread, modal to the window
  // of `owner` or the program's current one) and waits for its answer.
  template <typename T, typename Show>
  std::optional<T> Ask(Show show, HWND owner) {
    auto answer = std::make_shared<std::promise<std::optional<T>>>();
    std::future<std::optional<T>> future = answer->get_future();
    m_thread->Post([this, show, owner, answer] {
      Track(show(OwnerWindow(owner), [answer](std::optional<T> given) { answer->set_value(std::move(given)); }));
    });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // the renderer stopped before the question was shown
    }
  }

  // Clicks the widget `find` names once it is on the screen.
  bool ClickWhenShown(const std::function<GtkWidget*()>& find) {
    return ActWhenShown(find, [](GtkWidget* widget) { return SynthesizeClick(widget); });
  }

  // Does `act` to the widget `find` names once it is on the screen.
  bool ActWhenShown(const std::function<GtkWidget*()>& find, const std::function<bool(GtkWidget*)>& act) {
    const auto end = std::chrono::steady_clock::now() + kOnScreenLimit;
    for (;;) {
      const int state = m_thread->Call<int>(
          [&find, &act] {
            GtkWidget* widget = find();
            if (!widget) return 0;
            GtkWidget* top = gtk_widget_get_toplevel(widget);
            GdkWindow* window = top ? gtk_widget_get_window(top) : nullptr;
            if (!gtk_widget_is_drawable(widget) || !window || !gdk_window_is_viewable(window)) return 0;
            return act(widget) ? 1 : -1;
          },
          -1);
      if (state != 0) return state > 0;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(20ms);
    }
  }

  // The program's windows and questions on the screen.
  std::vector<GtkWidget*> ShownWindows() const {
    std::vector<GtkWidget*> out;
    for (const auto& v : m_views) {
      if (gtk_widget_get_mapped(GTK_WIDGET(v->Window()))) out.push_back(GTK_WIDGET(v->Window()));
    }
    for (CGtkQuestion* q : m_questions) {
      if (gtk_widget_get_mapped(q->Dialog())) out.push_back(q->Dialog());
    }
    return out;
  }

  // Runs `then` (on the GTK thread) once each of `windows` has painted a frame
  // after now, so that what they show is laid out and drawn, right after the
  // last of those paints; after a limit it runs all the same (a window that
  // went away paints no more).
  struct PaintWait_t {
    int pending = 0;
    std::function<void()> then;
    std::vector<std::pair<GdkFrameClock*, gulong>> handlers;
    guint timeout = 0;
  };

  static void WhenPainted(const std::vector<GtkWidget*>& windows, std::function<void()> then) {
    auto* wait = new PaintWait_t;
    wait->then = std::move(then);
    for (GtkWidget* window : windows) {
      GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
      if (!clock) continue;
      g_object_ref(clock);
      wait->handlers.emplace_back(clock, g_signal_connect(clock, "after-paint", G_CALLBACK(&OnPainted), wait));
      ++wait->pending;
      gtk_widget_queue_draw(window);
    }
    if (wait->pending == 0) {
      EndWait(wait);
      return;
    }
    wait->timeout = g_timeout_add(
        2000, [](gpointer data) -> gboolean {
          auto* w = static_cast<PaintWait_t*>(data);
          w->timeout = 0;
          EndWait(w);
          return G_SOURCE_REMOVE;
        },
        wait);
  }

  static void OnPainted(GdkFrameClock* clock, gpointer data) {
    auto* wait = static_cast<PaintWait_t*>(data);
    for (auto& [c, handler] : wait->handlers) {
      if (c == clock && handler) {
        g_signal_handler_disconnect(c, handler);
        handler = 0;
        --wait->pending;
      }
    }
    // Right after the paint, before any later change is applied: styles,
    // layout and picture agree with each other.
    if (wait->pending == 0) EndWait(wait);
  }

  static void EndWait(PaintWait_t* wait) {
    if (wait->timeout) g_source_remove(wait->timeout);
    for (auto& [clock, handler] : wait->handlers) {
      if (handler) g_signal_handler_disconnect(clock, handler);
      g_object_unref(clock);
    }
    wait->then();
    delete wait;
  }

  // Draws the window of `dialog` (or takes the whole screen) once it has
  // painted what it shows now.
  void Capture(HWND dialog, const std::string& path, const std::shared_ptr<std::promise<std::string>>& done) {
    if (dialog) {
      const CGtkDialogView* view = FindView(dialog);
      if (!view) {
        done->set_value("the dialog has no window");
        return;
      }
      if (!gtk_widget_get_mapped(GTK_WIDGET(view->Window()))) {
        done->set_value("the window is not on the screen");
        return;
      }
      GtkWidget* window = GTK_WIDGET(view->Window());
      g_object_ref(window);
      WhenPainted({window}, [window, path, done] {
        done->set_value(gtk_widget_get_mapped(window) ? DrawWindow(window, path) : "the window went away");
        g_object_unref(window);
      });
      return;
    }
    WhenPainted(ShownWindows(), [path, done] { done->set_value(TakeScreen(path)); });
  }

  static std::string DrawWindow(GtkWidget* window, const std::string& path) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, gtk_widget_get_allocated_width(window),
                                                          gtk_widget_get_allocated_height(window));
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(window, cr);
    cairo_destroy(cr);
    const bool written = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return written ? "" : "cannot write " + path;
  }

  static std::string TakeScreen(const std::string& path) {
    GdkWindow* root = gdk_get_default_root_window();
    GdkPixbuf* screen = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    const bool written = screen && gdk_pixbuf_save(screen, path.c_str(), "png", nullptr, nullptr);
    if (screen) g_object_unref(screen);
    return written ? "" : "cannot take the screen into " + path;
  }

  std::shared_ptr<CGtkThread_c> m_thread;
  const bool m_bUnattended;         // QX_UNATTENDED=1: nobody at the display
  const std::string m_sScreenshot;  // QX_SCREENSHOT: where closing windows are drawn
  std::mutex m_dirtyLock;
  std::set<HWND> m_dirty;
  // GTK thread only.
  std::vector<std::unique_ptr<CGtkDialogView>> m_views;  // in the order they appeared
  std::vector<CGtkQuestion*> m_questions;
  GtkCssProvider* m_pCss = nullptr;
  bool m_bWebViewsTried = false;
  std::unique_ptr<CGtkWebViewFactory> m_webViews;  // goes after the views
};

}  // namespace qx::ui::gtk

extern "C" __attribute__((visibility("default"))) bool QxCreateGtkRenderer(
    std::shared_ptr<qx::ui::CGtkRenderer>* renderer, std::string* error) {
  using qx::ui::gtk::CGtkWindowRenderer;
  std::string why;
  auto thread = CGtkThread_c::Start(&why);
  if (!thread) {
    if (error) *error = why;
    return false;
  }
  // The last reference may be dropped on the GTK thread (a click running the
  // model's code there); the renderer, which stops that thread, then goes
  // from a thread of its own.
  *renderer = std::shared_ptr<CGtkWindowRenderer>(new CGtkWindowRenderer(thread), [](CGtkWindowRenderer* r) {
    if (r->OnGtkThread()) {
      std::thread([r] { delete r; }).detach();
    } else {
      delete r;
    }
  });
  return true;
}
