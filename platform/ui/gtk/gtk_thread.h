// CGtkThread_c: the one thread that runs GTK, and the work handed to it.
//
// Start() starts the thread, which initialises GTK on the environment's
// display (leaving the process's locale alone: the programs format and parse
// numbers in the C locale) and runs GTK's main loop; it returns once GTK is
// up, or nothing with the reason. GTK is set up once per process; a later
// thread (a later renderer) takes over the same display.
//
// Post() hands work over from any thread (also the GTK thread itself, and
// under the window model's lock): the tasks run on the GTK thread in the order
// posted, between GTK's own events, never inside the caller. Call() posts and
// waits up to a limit for the result; it must not be used on the GTK thread
// or while holding the model's lock.
//
// Stop() ends the loop after `atStop` has run on the GTK thread; tasks not run
// yet are dropped (a Call waiting for one returns its fallback). It waits for
// the thread, except when called on the GTK thread itself, which then ends on
// its own after the current task. The object is shared by its owner and the
// thread, so either may go first.
//
// While the thread runs it counts the GTK, GDK, Pango and GLib warnings and
// criticals logged (they still reach standard error).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CGtkThread_c : public std::enable_shared_from_this<CGtkThread_c> {
 public:
  static std::shared_ptr<CGtkThread_c> Start(std::string* error);
  ~CGtkThread_c();

  bool OnThread() const { return std::this_thread::get_id() == m_id; }

  void Post(std::function<void()> task);

  template <typename R>
  R Call(std::function<R()> work, R fallback, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> future = promise->get_future();
    Post([promise, work = std::move(work)] { promise->set_value(work()); });
    if (future.wait_for(limit) != std::future_status::ready) return fallback;
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fallback;  // dropped at stop
    }
  }

  void Stop(std::function<void()> atStop);

  int WarningCount() const { return m_nWarnings.load(); }

 private:
  CGtkThread_c() = default;
  void Run(std::promise<std::string> started);
  static int Drain(void* self);
  void CountWarning() { ++m_nWarnings; }
  friend void CountGtkWarning(CGtkThread_c* thread);

  std::thread m_thread;
  std::thread::id m_id;
  std::mutex m_lock;
  std::deque<std::function<void()>> m_tasks;
  unsigned m_nIdleSource = 0;    // the pending drain, 0 when none
  bool m_bStopRequested = false;  // no more tasks are taken
  std::atomic<bool> m_bStopping{false};  // the loop is ending
  std::atomic<int> m_nWarnings{0};
  void* m_pLoop = nullptr;     // GMainLoop
  std::vector<unsigned> m_logHandlers;
};
