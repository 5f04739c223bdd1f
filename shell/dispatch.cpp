#include "shell/dispatch.hpp"

#include <glib.h>

#include <exception>
#include <memory>

#include "base/log.hpp"

namespace tlw::shell {
namespace {

constexpr std::string_view kTarget = "tlw::shell";

struct Waiter {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool ran = false;
};

// Wakes the waiting caller when the task is destroyed, whether it ran or was
// dropped, so that invoke_sync never waits for a task that will not run.
struct WakeOnDestroy {
  std::shared_ptr<Waiter> waiter;
  ~WakeOnDestroy() {
    std::lock_guard lock(waiter->mutex);
    waiter->done = true;
    waiter->cv.notify_all();
  }
};

void run_guarded(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error(kTarget, "[Shell] event=task_failed", {{"error", e.what()}});
  } catch (...) {
    log::error(kTarget, "[Shell] event=task_failed", {{"error", "unknown exception"}});
  }
}

}  // namespace

Dispatcher::~Dispatcher() { close(); }

void Dispatcher::attach(GMainContext* context, std::thread::id main_thread) {
  std::lock_guard lock(mutex_);
  context_ = context;
  main_thread_ = main_thread;
  attached_ = true;
  closed_ = false;
  if (!queue_.empty()) schedule_locked();
}

void Dispatcher::close() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
    if (source_ != nullptr) {
      g_source_destroy(source_);
      g_source_unref(source_);
      source_ = nullptr;
    }
    scheduled_ = false;
  }
  // Destroyed outside the lock: a task's captures may post or wait.
  dropped.clear();
}

bool Dispatcher::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

bool Dispatcher::on_main_thread() const {
  std::lock_guard lock(mutex_);
  return attached_ && std::this_thread::get_id() == main_thread_;
}

void Dispatcher::post(Task fn) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return;  // fn is destroyed here, on the caller's thread
  }
  queue_.push_back(std::move(fn));
  if (attached_) schedule_locked();
}

bool Dispatcher::invoke_sync(Task fn) {
  if (on_main_thread()) {
    if (closed()) return false;
    run_guarded(fn);
    return true;
  }
  auto waiter = std::make_shared<Waiter>();
  {
    auto wake = std::make_shared<WakeOnDestroy>(waiter);
    post([fn = std::move(fn), wake, waiter]() mutable {
      run_guarded(fn);
      std::lock_guard lock(waiter->mutex);
      waiter->ran = true;
    });
  }
  std::unique_lock lock(waiter->mutex);
  waiter->cv.wait(lock, [&] { return waiter->done; });
  return waiter->ran;
}

void Dispatcher::schedule_locked() {
  if (scheduled_) return;
  scheduled_ = true;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, reinterpret_cast<GSourceFunc>(&Dispatcher::drain_cb), this,
                        nullptr);
  g_source_set_static_name(source, "tlw-dispatch");
  g_source_attach(source, context_);
  source_ = source;  // keeps the reference, so that close() can cancel it
}

int Dispatcher::drain_cb(void* self) {
  static_cast<Dispatcher*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void Dispatcher::drain() {
  std::deque<Task> batch;
  {
    std::lock_guard lock(mutex_);
    scheduled_ = false;
    if (source_ != nullptr) {
      g_source_unref(source_);
      source_ = nullptr;
    }
    batch.swap(queue_);
  }
  // Tasks posted while this batch runs go to the next batch, so the order of
  // posting is kept.
  while (!batch.empty()) {
    Task task = std::move(batch.front());
    batch.pop_front();
    run_guarded(task);
  }
}

Dispatcher& main_dispatcher() {
  // Never destroyed: threads may still post while the process exits.
  static auto* d = new Dispatcher();
  return *d;
}

void post(Task fn) { main_dispatcher().post(std::move(fn)); }
bool invoke_sync(Task fn) { return main_dispatcher().invoke_sync(std::move(fn)); }
bool on_main_thread() { return main_dispatcher().on_main_thread(); }

}  // namespace tlw::shell
