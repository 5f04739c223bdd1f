// The stall watchdog: judged wake-ups, the page told once per stall, the
// restart only under always-on tracking for a signed-in user.

#include <gtest/gtest.h>

#include "desktop/events.hpp"
#include "desktop/watchdog.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;

// A watchdog that started at 1000 s and a tick that completed then.
class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() : dog(beat, ui, 1000s) { beat.publish(1000s, false); }

  // Wake-ups every 10 s until `until` (seconds), as the thread makes them.
  void wake_every_10s_until(int64_t until) {
    while (now < std::chrono::seconds(until)) {
      now += 10s;
      dog.wake(now);
    }
  }

  TickBeat beat;
  test::RecordingUi ui;
  runtime::Watchdog dog;
  MonoInstant now = 1000s;
};

TEST_F(WatchdogTest, TellsThePageOncePerStallAndWhenTheTickIsBack) {
  test::LogCapture log;
  wake_every_10s_until(1050);
  EXPECT_TRUE(ui.events().empty());
  wake_every_10s_until(1060);  // silent for 60 s
  ASSERT_EQ(ui.events(events::kStalled).size(), 1u);
  EXPECT_EQ(ui.events(events::kStalled)[0].payload, "null");
  ASSERT_EQ(log.find("[Tracker] event=tick_stalled").size(), 1u);
  EXPECT_EQ(log.find("[Tracker] event=tick_stalled")[0].field("stalled_sec"), "60");
  wake_every_10s_until(1400);  // still silent; no restart without always-on
  EXPECT_EQ(ui.events(events::kStalled).size(), 1u);
  EXPECT_EQ(ui.restarts, 0);

  beat.publish(1405s, false);
  wake_every_10s_until(1410);
  EXPECT_EQ(ui.events(events::kResumed).size(), 1u);
  EXPECT_EQ(log.find("[Tracker] event=tick_resumed").size(), 1u);
  EXPECT_FALSE(dog.stalled());
  wake_every_10s_until(1450);
  EXPECT_EQ(ui.events().size(), 2u);
}

TEST_F(WatchdogTest, RestartsAfterFiveMinutesOnlyWhenAllowed) {
  beat.publish(1000s, true);  // always-on and a user at the last tick
  test::LogCapture log;
  wake_every_10s_until(1290);
  EXPECT_EQ(ui.restarts, 0);
  wake_every_10s_until(1300);
  EXPECT_EQ(ui.restarts, 1);
  ASSERT_EQ(log.find("[Tracker] event=watchdog_restart").size(), 1u);
  EXPECT_EQ(log.find("[Tracker] event=watchdog_restart")[0].field("stalled_sec"), "300");
}

TEST_F(WatchdogTest, AStallRestartsOnceRestartBecomesAllowed) {
  wake_every_10s_until(1500);
  EXPECT_EQ(ui.restarts, 0);
  // A tick elsewhere in the past wrote the flag without completing a new
  // beat: what counts is the flag of the last completed tick.
  beat.publish(1000s, true);
  wake_every_10s_until(1510);
  EXPECT_EQ(ui.restarts, 1);
}

TEST_F(WatchdogTest, AWakeUpLongAfterThePreviousIsNotJudged) {
  // The machine slept 40 minutes: the first wake-up after it is skipped,
  // and by the next one the tick runs again.
  now += 40min;
  dog.wake(now);
  EXPECT_TRUE(ui.events().empty());
  beat.publish(now + 1s, false);
  wake_every_10s_until(time::whole_secs(now) + 10);
  EXPECT_TRUE(ui.events().empty());

  // A gap of exactly 30 s is judged.
  now += 60s;
  dog.wake(now);  // skipped: 60 s gap
  now += 30s;
  dog.wake(now);
  EXPECT_EQ(ui.events(events::kStalled).size(), 1u);
}

TEST(Watchdog, BeforeTheFirstTickSilenceCountsFromTheOrigin) {
  TickBeat beat;
  test::RecordingUi ui;
  EXPECT_EQ(beat.ensure_origin(500s), 500s);
  runtime::Watchdog dog(beat, ui, 520s);  // the origin set first stays
  for (MonoInstant t = 530s; t <= 560s; t += 10s) dog.wake(t);
  EXPECT_EQ(ui.events(events::kStalled).size(), 1u);
}

TEST(Watchdog, TheThreadWatchesTheTicksClock) {
  auto clock = std::make_shared<test::ScriptedClock>();
  auto ui = std::make_shared<test::RecordingUi>();
  TickBeat beat;
  beat.ensure_origin(clock->mono_now());  // as the agent does before starting it
  auto thread = runtime::spawn_watchdog(beat, AppClock(clock), ui, 5ms);
  ASSERT_TRUE(thread.has_value());
  // The tick's clock jumps 70 s: the first wake-up that sees the jump is
  // skipped, the next one judges the silence.
  clock->advance(70s);
  EXPECT_TRUE(test::eventually([&] { return !ui->events(events::kStalled).empty(); }));
  thread.reset();  // stops and joins
}

}  // namespace
}  // namespace tlw
