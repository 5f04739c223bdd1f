// The loops' wake-up and the worker pools.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/task_pool.hpp"
#include "base/wakeup.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;

// A Wakeup keeps a single pending flag, so two notifies are used up by one wait and the next wait
// times out.
TEST(Wakeup, KeepsAtMostOnePendingWakeUp) {
  Wakeup wake;
  EXPECT_FALSE(wake.wait_for(1ms));
  wake.notify();
  wake.notify();  // adds nothing
  EXPECT_TRUE(wake.pending());
  EXPECT_TRUE(wake.wait_for(10s));  // pending: ends at once
  EXPECT_FALSE(wake.wait_for(1ms));
}

TEST(Wakeup, WakesAWaitingLoopAndHonoursAStop) {
  Wakeup wake;
  // The short sleep lets the thread start waiting before notify; a notify sent earlier would still
  // end the wait through the pending flag.
  auto woken = std::async(std::launch::async, [&] { return wake.wait_for(60s); });
  std::this_thread::sleep_for(20ms);
  wake.notify();
  EXPECT_EQ(woken.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(woken.get());

  std::stop_source stop;
  // A stop request ends the wait early with false, which tells it apart from a notify.
  auto stopped = std::async(std::launch::async, [&] { return wake.wait_for(stop.get_token(), 60s); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(stopped.get());
}

// One task blocks on the shared future and occupies a thread; the other ten still finish, and the
// pool never grows past four threads.
TEST(TaskPool, AHangingTaskDoesNotHoldUpTheOthers) {
  TaskPool pool("tlw-test", 4);
  std::promise<void> release;
  auto hold = release.get_future().share();
  pool.spawn([hold] { hold.wait(); });
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) pool.spawn([&] { ++done; });
  EXPECT_TRUE(test::eventually([&] { return done == 10; }));
  EXPECT_LE(pool.threads(), 4u);
  // The blocked task must be released first, or wait_idle would not return.
  release.set_value();
  pool.wait_idle();
}

// With a single thread, the task after the throwing one proves that the same thread went on; the
// exception's what() text becomes the "error" field.
TEST(TaskPool, AThrowingTaskIsLoggedAndTheThreadCarriesOn) {
  test::LogCapture log;
  TaskPool pool("tlw-test", 1);
  pool.spawn([] { throw std::runtime_error("bad task"); });
  std::atomic<bool> ran{false};
  pool.spawn([&] { ran = true; });
  pool.wait_idle();
  EXPECT_TRUE(ran);
  ASSERT_EQ(log.find("[App] event=task_failed").size(), 1u);
  EXPECT_EQ(log.find("[App] event=task_failed")[0].field("error"), "bad task");
}

TEST(TaskPool, IdleThreadsEndAndQueuedTasksRunBeforeDestruction) {
  std::atomic<int> done{0};
  {
    // The third argument lets idle threads end after 20 ms. Tasks spawned once the thread count is
    // 0 still run, and destruction runs the queued ones, so done is 1 + 5 = 6.
    TaskPool pool("tlw-test", 2, 20ms);
    pool.spawn([&] { ++done; });
    pool.wait_idle();
    EXPECT_TRUE(test::eventually([&] { return pool.threads() == 0; }));
    for (int i = 0; i < 5; ++i) {
      pool.spawn([&] {
        std::this_thread::sleep_for(5ms);
        ++done;
      });
    }
  }
  EXPECT_EQ(done, 6);
}

}  // namespace
}  // namespace tlw
