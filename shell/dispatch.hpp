#pragma once

// Reaching the main thread. GTK and WebKit may only be touched on the thread
// that runs the main loop; every other thread hands work over through
// `post` (returns at once) or `invoke_sync` (waits). Tasks run in the order
// they were posted, whichever thread posted them.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace tlw::shell {

using Task = std::function<void()>;

// Runs `fn` on the main thread, after every task posted before it. From the
// main thread itself it is queued too (never run inline). Before the main
// loop starts tasks wait for it; after the shell has stopped they are dropped.
void post(Task fn);

// Runs `fn` on the main thread and waits until it has run. On the main
// thread it runs inline. Answers false when the shell stopped before the
// task could run (the task was dropped).
bool invoke_sync(Task fn);

// Whether the caller is the thread that runs (or will run) the main loop.
bool on_main_thread();

// The queue behind post and invoke_sync. The shell owns one for the process;
// tests drive their own over a private main context.
class Dispatcher {
 public:
  Dispatcher() = default;
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Binds the queue to a main context and the thread that iterates it; tasks
  // queued so far are scheduled.
  void attach(GMainContext* context, std::thread::id main_thread);
  // Drops queued tasks (destroying them on the calling thread) and refuses
  // new ones from now on.
  void close();

  void post(Task fn);
  bool invoke_sync(Task fn);
  bool on_main_thread() const;
  bool closed() const;

 private:
  static int drain_cb(void* self);
  void schedule_locked();
  void drain();

  mutable std::mutex mutex_;
  std::deque<Task> queue_;
  GMainContext* context_ = nullptr;
  GSource* source_ = nullptr;
  std::thread::id main_thread_;
  bool attached_ = false;
  bool scheduled_ = false;
  bool closed_ = false;
};

Dispatcher& main_dispatcher();

}  // namespace tlw::shell
