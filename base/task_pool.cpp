/*
 * Runs queued tasks on worker threads kept in a std::list, whose iterators stay valid as other
 * entries are erased, so each thread holds its own entry. One mutex guards the queue, the list and
 * the idle_ and running_ counts. spawn wakes an idle thread or starts a new one, and run loops
 * taking tasks until it times out or the pool stops. Finished entries are joined and erased by
 * reap_locked or the destructor.
 */
#include "base/task_pool.hpp"

#include <pthread.h>

#include <exception>
#include <system_error>

#include "base/log.hpp"

namespace tlw {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::task_pool";

}  // namespace

TaskPool::TaskPool(std::string name, size_t max_threads, Duration keep_alive)
    : name_(std::move(name)), max_threads_(max_threads == 0 ? 1 : max_threads), keep_alive_(keep_alive) {}

TaskPool::~TaskPool() {
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  {
    std::unique_lock lock(mutex_);
    // Threads that ended on their own are joined here too.
    workers.swap(workers_);
  }
  for (auto& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void TaskPool::spawn(Task task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  // An idle thread for every queued task: wake one of them.
  if (idle_ >= queue_.size()) {
    work_cv_.notify_one();
    return;
  }
  reap_locked();
  if (workers_.size() >= max_threads_) return;  // every thread is busy: the task waits its turn
  auto it = workers_.emplace(workers_.end());
  try {
    it->thread = std::thread([this, it] { run(it); });
  } catch (const std::system_error& e) {
    workers_.erase(it);
    log::warn(kTarget, "[App] event=thread_spawn_failed", {{"pool", name_}, {"error", e.what()}});
  }
}

void TaskPool::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskPool::run(std::list<Worker>::iterator self) {
  ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    // stopping_ wakes every thread, but one that finds the queue non-empty still takes a task, so
    // the queue is drained before threads exit.
    const bool got = work_cv_.wait_for(lock, keep_alive_, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) {
      if (stopping_ || !got) break;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::error(kTarget, "[App] event=task_failed", {{"pool", name_}, {"error", e.what()}});
    } catch (...) {
      log::error(kTarget, "[App] event=task_failed", {{"pool", name_}, {"error", "unknown exception"}});
    }
    // Destroys the task's captures before the lock is taken again.
    task = nullptr;
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
  self->done = true;
  if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [&] { return running_ == 0 && queue_.empty(); });
}

size_t TaskPool::threads() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& w : workers_) n += w.done ? 0 : 1;
  return n;
}

}  // namespace tlw
