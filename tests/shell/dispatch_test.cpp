/*
 * Tests shell::Dispatcher, which takes tasks from any thread and runs them on the thread of an
 * attached GLib main context. LoopThread plays the part of the GUI thread. It makes a private
 * context and loop, attaches the dispatcher from inside its own thread, and on destruction quits
 * the loop, joins, then closes the dispatcher before freeing the GLib objects. The cases cover
 * posting order, nested posts, inline calls on the loop thread, close, and throwing tasks.
 */
#include "shell/dispatch.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace tlw {
namespace {

using namespace std::chrono_literals;

// A private main loop on a thread of its own, standing in for GTK's.
class LoopThread {
 public:
  explicit LoopThread(shell::Dispatcher& d) : d_(d) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
  }
  // start returns only after attach has run on the loop thread, so later posts have a context to
  // run on.
  void start() {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      d_.attach(context_, std::this_thread::get_id());
      started_ = true;
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    while (!started_) std::this_thread::sleep_for(1ms);
  }
  // The loop must be quit before the join, or the join would wait forever. close comes only after
  // the loop thread has ended.
  ~LoopThread() {
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    d_.close();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  shell::Dispatcher& d_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::atomic<bool> started_{false};
};

TEST(Dispatcher, RunsTasksOnTheLoopThreadInPostingOrder) {
  shell::Dispatcher d;
  // Three tasks posted before attach must wait for the loop and still run first.
  std::vector<int> seen;  // touched only on the loop thread
  std::thread::id ran_on;
  // Posted before the loop runs: they wait for it.
  for (int i = 0; i < 3; ++i) d.post([&seen, i] { seen.push_back(i); });
  LoopThread loop(d);
  loop.start();
  std::thread poster([&] {
    for (int i = 3; i < 500; ++i) d.post([&seen, i] { seen.push_back(i); });
  });
  poster.join();
  // invoke_sync is queued after all 500 posts, so by the time it returns true, those posts have
  // run on the loop thread.
  ASSERT_TRUE(d.invoke_sync([&] { ran_on = std::this_thread::get_id(); }));
  EXPECT_EQ(ran_on, loop.id());
  std::vector<int> copy;
  // seen is copied on the loop thread, so the test thread never reads it while the loop writes.
  d.invoke_sync([&] { copy = seen; });
  ASSERT_EQ(copy.size(), 500U);
  for (int i = 0; i < 500; ++i) EXPECT_EQ(copy[static_cast<size_t>(i)], i);
}

TEST(Dispatcher, TasksPostedByTasksRunAfterTheQueuedOnes) {
  shell::Dispatcher d;
  LoopThread loop(d);
  loop.start();
  std::vector<std::string> order;
  // A task posted from inside a running task runs after that task finishes, not inline, and before
  // the next invoke_sync.
  d.invoke_sync([&] {
    d.post([&] { order.push_back("queued-by-task"); });
    order.push_back("task");
  });
  d.invoke_sync([&] { order.push_back("after"); });
  EXPECT_EQ(order, (std::vector<std::string>{"task", "queued-by-task", "after"}));
}

TEST(Dispatcher, InvokeSyncOnTheLoopThreadRunsInline) {
  shell::Dispatcher d;
  LoopThread loop(d);
  loop.start();
  bool inner_ran_inline = false;
  // On the loop thread, invoke_sync runs the task at once. Queuing it there would leave the call
  // waiting on itself.
  d.invoke_sync([&] {
    bool ran = false;
    EXPECT_TRUE(d.on_main_thread());
    EXPECT_TRUE(d.invoke_sync([&] { ran = true; }));
    inner_ran_inline = ran;
  });
  EXPECT_TRUE(inner_ran_inline);
  EXPECT_FALSE(d.on_main_thread());
}

TEST(Dispatcher, AfterCloseNothingRunsAndWaitersAreReleased) {
  shell::Dispatcher d;
  // Never attached: the queued task waits, then close drops it and the
  // waiting caller gets false instead of hanging.
  std::atomic<bool> answer{true};
  std::atomic<bool> done{false};
  bool ran = false;
  std::thread waiter([&] {
    answer = d.invoke_sync([&] { ran = true; });
    done = true;
  });
  // close comes after about 100 ms (20 rounds of 5 ms) while the waiter is blocked. The loop gives
  // up after roughly a second.
  for (int i = 0; i < 200 && !done; ++i) {
    std::this_thread::sleep_for(5ms);
    if (i == 20) d.close();
  }
  waiter.join();
  EXPECT_FALSE(answer);
  EXPECT_FALSE(ran);
  // After close, invoke_sync returns false at once and post runs nothing.
  EXPECT_FALSE(d.invoke_sync([&] { ran = true; }));
  d.post([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Dispatcher, ATaskThatThrowsDoesNotStopTheOthers) {
  shell::Dispatcher d;
  LoopThread loop(d);
  loop.start();
  int after = 0;
  // The throwing task must not stop the loop, or the invoke_sync after it would never return.
  d.post([] { throw std::runtime_error("boom"); });
  d.invoke_sync([&] { after = 1; });
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace tlw
