#include "platform/ui/gtk/gtk_thread.h"

#include <gtk/gtk.h>

#include <mutex>

namespace {

constexpr const char* kWatchedDomains[] = {"Gtk", "Gdk", "GLib", "GLib-GObject", "GLib-GIO", "Pango", "GdkPixbuf"};

void OnLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
  CountGtkWarning(static_cast<CGtkThread_c*>(data));
  g_log_default_handler(domain, level, message, nullptr);
}

}  // namespace

void CountGtkWarning(CGtkThread_c* thread) { thread->CountWarning(); }

std::shared_ptr<CGtkThread_c> CGtkThread_c::Start(std::string* error) {
  std::shared_ptr<CGtkThread_c> self(new CGtkThread_c);
  std::promise<std::string> started;
  std::future<std::string> result = started.get_future();
  // The thread keeps its object alive until it ends.
  self->m_thread = std::thread([self, started = std::move(started)]() mutable { self->Run(std::move(started)); });
  self->m_id = self->m_thread.get_id();
  const std::string why = result.get();
  if (!why.empty()) {
    self->m_thread.join();
    if (error) *error = why;
    return nullptr;
  }
  return self;
}

CGtkThread_c::~CGtkThread_c() {
  // The last reference is the thread's own or its owner's after Stop: the
  // thread has ended or is ending by itself.
  if (m_thread.joinable()) m_thread.detach();
}

void CGtkThread_c::Run(std::promise<std::string> started) {
  std::shared_ptr<CGtkThread_c> keep = shared_from_this();
  // GTK starts once per process (a later thread finds it started), and only
  // before its start may it be told to leave the locale alone.
  static std::once_flag s_localeKept;
  std::call_once(s_localeKept, [] { gtk_disable_setlocale(); });
  if (!gtk_init_check(nullptr, nullptr) || !gdk_display_get_default()) {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    std::string where = display && *display ? std::string("the display ") + display
                        : wayland && *wayland ? std::string("the Wayland display ") + wayland
                                              : std::string("a display");
    m_bStopping = true;
    started.set_value("GTK cannot open " + where);
    return;
  }
  for (const char* domain : kWatchedDomains) {
    m_logHandlers.push_back(g_log_set_handler(
        domain, static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL), &OnLog, this));
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  m_pLoop = loop;
  started.set_value("");
  g_main_loop_run(loop);

  // Stopped: drop what is left; a drain still pending must not run later on
  // a loop of another thread.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(m_lock);
    m_bStopRequested = true;
    dropped.swap(m_tasks);
    if (m_nIdleSource) g_source_remove(m_nIdleSource);
    m_nIdleSource = 0;
  }
  dropped.clear();
  for (size_t i = 0; i < m_logHandlers.size(); ++i) g_log_remove_handler(kWatchedDomains[i], m_logHandlers[i]);
  m_logHandlers.clear();
  // Let GTK finish what the destroyed windows left (unmapping, freeing).
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  m_pLoop = nullptr;
  g_main_loop_unref(loop);
}

void CGtkThread_c::Post(std::function<void()> task) {
  std::lock_guard lock(m_lock);
  if (m_bStopRequested) return;
  m_tasks.push_back(std::move(task));
  if (!m_nIdleSource) m_nIdleSource = g_idle_add_full(G_PRIORITY_DEFAULT, &CGtkThread_c::Drain, this, nullptr);
}

int CGtkThread_c::Drain(void* data) {
  auto* self = static_cast<CGtkThread_c*>(data);
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(self->m_lock);
    tasks.swap(self->m_tasks);
  }
  for (auto& task : tasks) {
    if (self->m_bStopping) break;
    task();
  }
  // One batch at a time, so that GTK's own events come in between.
  std::lock_guard lock(self->m_lock);
  if (!self->m_tasks.empty() && !self->m_bStopping) return G_SOURCE_CONTINUE;
  self->m_nIdleSource = 0;
  return G_SOURCE_REMOVE;
}

void CGtkThread_c::Stop(std::function<void()> atStop) {
  {
    std::lock_guard lock(m_lock);
    if (m_bStopRequested) return;
    m_bStopRequested = true;
    if (m_bStopping) return;  // GTK never started
    m_tasks.push_back([this, atStop = std::move(atStop)] {
      if (atStop) atStop();
      m_bStopping = true;
      g_main_loop_quit(static_cast<GMainLoop*>(m_pLoop));
    });
    if (!m_nIdleSource) m_nIdleSource = g_idle_add_full(G_PRIORITY_DEFAULT, &CGtkThread_c::Drain, this, nullptr);
  }
  if (OnThread()) return;
  if (m_thread.joinable()) m_thread.join();
}
