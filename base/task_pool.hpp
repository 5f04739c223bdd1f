#pragma once

// A pool of worker threads for short tasks and for blocking work (sensor
// readings, captures, server calls). Threads are started when a task finds
// none idle, up to a limit, and end after a minute without work, so a task
// that hangs (a display server that never answers) takes one thread out of
// service instead of holding up everything queued behind it.
//
//   TaskPool blocking("tlw-blocking", 16);
//   blocking.spawn([platform] { platform->foreground_now(); });
//
// A task that throws is logged and the thread carries on. The destructor
// runs what is queued, then joins every thread.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/time.hpp"

namespace tlw {

class TaskPool {
 public:
  using Task = std::function<void()>;

  // `name` names the threads (at most 15 bytes are kept).
  TaskPool(std::string name, size_t max_threads, Duration keep_alive = std::chrono::seconds(60));
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues the task; returns at once. After the pool began shutting down
  // the task is dropped.
  void spawn(Task task);

  // Waits until nothing is queued or running (tests).
  void wait_idle();

  size_t threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void run(std::list<Worker>::iterator self);
  void reap_locked();

  const std::string name_;
  const size_t max_threads_;
  const Duration keep_alive_;

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<Task> queue_;
  std::list<Worker> workers_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace tlw
