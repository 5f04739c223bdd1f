#include "core/anticheat.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tlw {
namespace {

using namespace std::chrono_literals;

// --- key flood -------------------------------------------------------------

// Presses `count` keys spread evenly over [start, start + span]; answers
// whether the last press was judged a flood.
bool press_many(KeyFloodDetector& d, int count, Duration start, Duration span,
                const std::function<std::string(int)>& key_of) {
  bool flood = false;
  for (int i = 0; i < count; ++i) {
    const Duration at = start + (count > 1 ? span * i / (count - 1) : Duration::zero());
    flood = d.record_press(key_of(i), at);
  }
  return flood;
}

TEST(KeyFlood, DefaultsAreTheDocumentedThresholds) {
  const KeyFloodDetector d;
  EXPECT_TRUE(d.samples.empty());
  EXPECT_EQ(d.window, 5s);
  EXPECT_EQ(d.max_presses, 130u);
  EXPECT_EQ(d.max_same_key, 100u);
}

TEST(KeyFlood, CountsPressesInsideTheWindow) {
  const auto distinct = [](int i) { return std::to_string(i); };
  const auto same = [](int) { return std::string("30"); };
  // Two keys alternating: never 100 of one key below 200 presses.
  const auto two_keys = [](int i) { return std::string(i % 2 ? "30" : "31"); };
  struct Case {
    const char* name;
    int count;
    Duration span;
    std::function<std::string(int)> key_of;
    bool flood;
  };
  const Case cases[] = {
      {"129 different keys in 5 s", 129, 5s, distinct, false},
      {"130 different keys in 5 s", 130, 5s, distinct, true},
      {"130 different keys in 4 s", 130, 4s, distinct, true},
      {"130 different keys over 5 s and 1 ns", 130, 5s + 1ns, distinct, false},
      {"99 presses of one key", 99, 4s, same, false},
      {"100 presses of one key", 100, 4s, same, true},
      {"100 presses of one key over 5 s", 100, 5s, same, true},
      {"100 presses of one key over 5 s and 1 ns", 100, 5s + 1ns, same, false},
      {"129 presses of two keys", 129, 4s, two_keys, false},
      {"ordinary typing for a minute", 300, 60s, distinct, false},
  };
  for (const Case& c : cases) {
    KeyFloodDetector d;
    EXPECT_EQ(press_many(d, c.count, 10s, c.span, c.key_of), c.flood) << c.name;
  }
}

TEST(KeyFlood, PressExactlyWindowOldStillCounts) {
  KeyFloodDetector d;
  d.samples.push_back({"1", 0s});
  d.evict_old(5s);
  EXPECT_EQ(d.samples.size(), 1u);
  d.evict_old(5s + 1ns);
  EXPECT_TRUE(d.samples.empty());
}

TEST(KeyFlood, EvictionStopsAtAPressFromTheFuture) {
  KeyFloodDetector d;
  d.samples.push_back({"1", 10s});
  d.samples.push_back({"2", 11s});
  d.evict_old(3s);
  EXPECT_EQ(d.samples.size(), 2u);
}

TEST(KeyFlood, FloodEndsWhenPressesLeaveTheWindow) {
  KeyFloodDetector d;
  EXPECT_TRUE(press_many(d, 100, 0s, 1s, [](int) { return std::string("57"); }));
  // Ten seconds later the burst has left the window.
  EXPECT_FALSE(d.record_press("57", 11s));
  EXPECT_EQ(d.samples.size(), 1u);
}

TEST(KeyFlood, SameKeyCountIsByExactCodeText) {
  KeyFloodDetector d;
  // "30" and "030" are different texts; the input monitor never writes the
  // second form, but the detector must not merge them.
  for (int i = 0; i < 99; ++i) d.record_press("30", 1ms * i);
  EXPECT_FALSE(d.record_press("030", 200ms));
  EXPECT_TRUE(d.record_press("30", 201ms));
}

// --- mouse jiggler -----------------------------------------------------------

// Feeds one observation per second from `from` to `to` seconds (inclusive),
// positions from `pos`; answers the second at which the detector fired.
std::optional<int> feed(JigglerDetector& d, int from, int to,
                        const std::function<std::optional<PointerPosition>(int)>& pos) {
  std::optional<int> fired;
  for (int s = from; s <= to; ++s) {
    if (d.observe(std::chrono::seconds(s), pos(s), 0, 0) && !fired) fired = s;
  }
  return fired;
}

// A jiggler: one pixel back and forth every second.
std::optional<PointerPosition> wiggle(int s) { return PointerPosition{500 + s % 2, 300}; }

TEST(Jiggler, DetectsTwoMinutesOfSmallMotion) {
  JigglerDetector d;
  EXPECT_EQ(feed(d, 0, 200, wiggle), 119);
  EXPECT_TRUE(d.flagged());
  // Still recording, never answering again until reset.
  EXPECT_FALSE(d.samples().empty());
  d.reset();
  EXPECT_FALSE(d.flagged());
  EXPECT_TRUE(d.samples().empty());
  EXPECT_FALSE(d.last_position().has_value());
  EXPECT_EQ(feed(d, 300, 500, wiggle), 419);
}

TEST(Jiggler, NeedsAtLeast119WholeSeconds) {
  JigglerDetector d;
  for (int s = 0; s <= 118; ++s) ASSERT_FALSE(d.observe(std::chrono::seconds(s), wiggle(s), 0, 0));
  EXPECT_FALSE(d.observe(118s + 900ms, PointerPosition{510, 300}, 0, 0));
  EXPECT_TRUE(d.observe(119s, PointerPosition{500, 300}, 0, 0));
}

TEST(Jiggler, PatternsThatDoNotCount) {
  struct Case {
    const char* name;
    std::function<std::optional<PointerPosition>(int)> pos;
  };
  const Case cases[] = {
      {"pointer still for the slot [30 s, 40 s)",
       [](int s) { return s >= 29 && s < 40 ? PointerPosition{501, 300} : *wiggle(s); }},
      {"spread of 31 px on x", [](int s) { return PointerPosition{s == 60 ? 531 : 500 + s % 2, 300}; }},
      {"spread of 31 px on y", [](int s) { return PointerPosition{500 + s % 2, s == 60 ? 269 : 300}; }},
      {"pointer never moves", [](int) { return PointerPosition{500, 300}; }},
  };
  for (const Case& c : cases) {
    JigglerDetector d;
    EXPECT_EQ(feed(d, 0, 119, c.pos), std::nullopt) << c.name;
  }
}

TEST(Jiggler, SpreadOfExactly30PxPasses) {
  JigglerDetector d;
  EXPECT_EQ(feed(d, 0, 119, [](int s) { return PointerPosition{s % 2 ? 530 : 500, s % 3 ? 270 : 300}; }), 119);
}

TEST(Jiggler, AnyKeyClickOrWheelClearsThePattern) {
  for (auto [keys, other] : {std::pair<uint32_t, uint32_t>{1, 0}, {0, 1}, {3, 2}}) {
    JigglerDetector d;
    ASSERT_EQ(feed(d, 0, 118, wiggle), std::nullopt);
    EXPECT_FALSE(d.observe(119s, wiggle(119), keys, other));
    EXPECT_TRUE(d.samples().empty());
    EXPECT_FALSE(d.last_position().has_value());
    // The pattern has to build up again from scratch.
    EXPECT_EQ(feed(d, 120, 400, wiggle), 239);
  }
}

TEST(Jiggler, InputAfterDetectionAllowsAnotherDetection) {
  JigglerDetector d;
  ASSERT_EQ(feed(d, 0, 119, wiggle), 119);
  EXPECT_FALSE(d.observe(120s, wiggle(120), 0, 1));
  EXPECT_FALSE(d.flagged());
  EXPECT_EQ(feed(d, 121, 400, wiggle), 240);
}

TEST(Jiggler, CallWithoutPositionChangesNothing) {
  JigglerDetector d;
  ASSERT_EQ(feed(d, 0, 100, wiggle), std::nullopt);
  const size_t before = d.samples().size();
  const auto last = d.last_position();
  EXPECT_FALSE(d.observe(101s, std::nullopt, 0, 0));
  EXPECT_EQ(d.samples().size(), before);
  EXPECT_EQ(d.last_position(), last);
  // Gaps without a position do not break the pattern by themselves.
  EXPECT_EQ(feed(d, 102, 200, wiggle), 119);
}

TEST(Jiggler, FirstPositionAfterResetIsNotAMove) {
  JigglerDetector d;
  d.observe(0s, PointerPosition{1, 1}, 0, 0);
  ASSERT_EQ(d.samples().size(), 1u);
  EXPECT_FALSE(d.samples().front().moved);
  d.observe(1s, PointerPosition{1, 1}, 0, 0);
  EXPECT_FALSE(d.samples().back().moved);
  d.observe(2s, PointerPosition{1, 2}, 0, 0);
  EXPECT_TRUE(d.samples().back().moved);
}

TEST(Jiggler, KeepsSamplesExactly120SecondsOld) {
  JigglerDetector d;
  d.observe(0s, PointerPosition{1, 1}, 0, 0);
  d.observe(120s, PointerPosition{1, 2}, 0, 0);
  EXPECT_EQ(d.samples().size(), 2u);
  d.observe(120s + 1ns, PointerPosition{1, 3}, 0, 0);
  EXPECT_EQ(d.samples().size(), 2u);
  EXPECT_EQ(d.samples().front().at, 120s);
}

TEST(Jiggler, TimeGoingBackwardsAnswersFalse) {
  JigglerDetector d;
  ASSERT_EQ(feed(d, 100, 218, wiggle), std::nullopt);
  EXPECT_FALSE(d.observe(50s, wiggle(50), 0, 0));
}

TEST(Jiggler, FarApartPositionsDoNotOverflowTheBoxTest) {
  JigglerDetector d;
  EXPECT_EQ(feed(d, 0, 150,
                 [](int s) { return s % 2 ? PointerPosition{INT32_MAX, INT32_MIN} : PointerPosition{INT32_MIN, INT32_MAX}; }),
            std::nullopt);
}

// --- blocked programs --------------------------------------------------------

TEST(Blocked, Matches) {
  using List = std::vector<std::string>;
  struct Case {
    const char* name;
    List processes;
    List blocked;
    List expected;
  };
  const Case cases[] = {
      {"trimmed and lower-cased entry", {"steamwebhelper", "bash"}, {" Steam "}, {"steam"}},
      {"empty and blank entries ignored", {"bash"}, {"", "   ", "\t\u3000"}, {}},
      {"Foo and foo give one result", {"foobar"}, {"Foo", "foo"}, {"foo"}},
      {"empty process list", {}, {"steam"}, {}},
      {"substring anywhere", {"google-chrome", "chromedriver"}, {"chrome"}, {"chrome"}},
      {"process names lower-cased", {"SteamWebHelper"}, {"steam"}, {"steam"}},
      {"extension must be present", {"steam"}, {"steam.exe"}, {}},
      {"extension matches literally", {"Steam.exe"}, {"steam.exe"}, {"steam.exe"}},
      {"sorted byte-wise", {"zoom", "Discord", "anydesk"}, {"zoom", "discord", "AnyDesk"}, {"anydesk", "discord", "zoom"}},
      {"non-ASCII letters kept as they are", {"spiel-ÄRGER"}, {"ÄRGER", "ärger"}, {"Ärger"}},
      {"no match", {"bash", "gnome-shell"}, {"steam"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(anticheat::blocked_matches(c.processes, c.blocked), c.expected) << c.name;
  }
}

TEST(Blocked, EntriesThatAreNotUtf8DoNotStopTheScan) {
  EXPECT_EQ(anticheat::blocked_matches({"steam", "x\xff"}, {"\xe2\x80", "steam"}), (std::vector<std::string>{"steam"}));
}

TEST(Blocked, TrackerReportsEachEntryOnceWhileItMatches) {
  BlockedTracker t;
  auto u = t.update({"steam", "discord"});
  EXPECT_EQ(u.newly_matched, (std::vector<std::string>{"discord", "steam"}));
  EXPECT_TRUE(u.any_matched);

  u = t.update({"discord", "steam"});
  EXPECT_TRUE(u.newly_matched.empty());
  EXPECT_TRUE(u.any_matched);

  u = t.update({"discord"});
  EXPECT_TRUE(u.newly_matched.empty());
  EXPECT_TRUE(u.any_matched);
  EXPECT_EQ(t.seen, (std::set<std::string>{"discord"}));

  u = t.update({"steam", "discord"});
  EXPECT_EQ(u.newly_matched, (std::vector<std::string>{"steam"}));

  u = t.update({});
  EXPECT_TRUE(u.newly_matched.empty());
  EXPECT_FALSE(u.any_matched);
  EXPECT_TRUE(t.seen.empty());

  u = t.update({"discord", "discord"});
  EXPECT_EQ(u.newly_matched, (std::vector<std::string>{"discord"}));
}

// --- clock drift ---------------------------------------------------------------

TEST(ClockDrift, WholeSecondsTowardZero) {
  const UtcTime server = UtcTime::from_unix(1'700'000'000);
  struct Case {
    Duration local_minus_server;
    bool exceeded;
    int64_t secs;
  };
  const Case cases[] = {
      {0s, false, 0},       {120s, false, 120},   {-120s, false, -120}, {120s + 900ms, false, 120},
      {-120s - 900ms, false, -120}, {121s, true, 121}, {-121s, true, -121}, {-1500ms, false, -1},
      {1500ms, false, 1},   {-500ms, false, 0},   {3600s, true, 3600},  {-86400s - 1ns, true, -86400},
  };
  for (const Case& c : cases) {
    const ClockDrift d = anticheat::clock_drift_secs(server, server + c.local_minus_server);
    EXPECT_EQ(d.exceeded, c.exceeded) << c.local_minus_server.count();
    EXPECT_EQ(d.seconds, c.secs) << c.local_minus_server.count();
  }
}

TEST(ClockDrift, ExtremeTimesSaturate) {
  const ClockDrift d = anticheat::clock_drift_secs(UtcTime{INT64_MIN, 0}, UtcTime{INT64_MAX, 0});
  EXPECT_TRUE(d.exceeded);
  EXPECT_EQ(d.seconds, INT64_MAX);
  EXPECT_EQ(anticheat::clock_drift_secs(UtcTime{INT64_MAX, 0}, UtcTime{INT64_MIN, 0}).seconds, INT64_MIN);
}

// --- security events -------------------------------------------------------------

TEST(SecurityEvent, JsonOfEachKind) {
  const UtcTime t = *time::parse_rfc3339("2025-03-04T05:06:07.25Z");
  struct Case {
    SecurityEvent event;
    const char* json;
  };
  const Case cases[] = {
      {SecurityEvent::key_flood(t), R"({"detail":{},"kind":"key_flood","occurred_at":"2025-03-04T05:06:07.250Z"})"},
      {SecurityEvent::mouse_jiggler(t),
       R"({"detail":{"box_px":30,"window_sec":120},"kind":"mouse_jiggler","occurred_at":"2025-03-04T05:06:07.250Z"})"},
      {SecurityEvent::clock_drift(*time::parse_rfc3339("2025-03-04T07:06:07+02:00"), -300),
       R"({"detail":{"drift_sec":-300},"kind":"clock_drift","occurred_at":"2025-03-04T05:06:07Z"})"},
      {SecurityEvent::blocked_process(t, "steam"),
       R"({"detail":{"process":"steam"},"kind":"blocked_process","occurred_at":"2025-03-04T05:06:07.250Z"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::compact(c.event.to_json()), c.json);
}

TEST(SecurityEvent, DetailIsAlwaysAnObject) {
  SecurityEvent e = SecurityEvent::key_flood(UtcTime{});
  e.detail = nullptr;
  EXPECT_EQ(json::compact(e.to_json()["detail"]), "{}");
}

TEST(SecurityEvent, BodyKeepsTheGivenOrder) {
  const UtcTime t = UtcTime::from_unix(0);
  const auto body =
      anticheat::events_body({SecurityEvent::blocked_process(t, "zoom"), SecurityEvent::blocked_process(t, "anydesk")});
  EXPECT_EQ(json::compact(body),
            R"({"items":[{"detail":{"process":"zoom"},"kind":"blocked_process","occurred_at":"1970-01-01T00:00:00Z"},)"
            R"({"detail":{"process":"anydesk"},"kind":"blocked_process","occurred_at":"1970-01-01T00:00:00Z"}]})");
  EXPECT_EQ(json::compact(anticheat::events_body({})), R"({"items":[]})");
}

}  // namespace
}  // namespace tlw
