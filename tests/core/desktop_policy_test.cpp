#include "core/desktop_policy.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/policies.hpp"

namespace tlw {
namespace {

using test::current_with_intervals;

DesktopPolicy read(std::string_view doc, const DesktopPolicy& current = DesktopPolicy::defaults()) {
  return DesktopPolicy::from_json(json::Value::parse(std::string(doc)), current);
}

TEST(DesktopPolicy, DefaultsAreTheBuiltInPolicy) {
  const DesktopPolicy p = DesktopPolicy::defaults();
  EXPECT_EQ(p.work_mode, "task_based");
  EXPECT_TRUE(p.tasks_enabled);
  EXPECT_FALSE(p.tracking_always_on);
  EXPECT_TRUE(p.capture_window_titles);
  EXPECT_TRUE(p.capture_urls);
  EXPECT_EQ(p.refresh_after_sec, 900u);
  EXPECT_EQ(p.anticheat_action, AnticheatAction::Detect);
  EXPECT_TRUE(p.blocked_processes.empty());
  EXPECT_EQ(p.relaunch_after_quit_minutes, 60u);
  EXPECT_EQ(p.screenshot_interval_sec, 600u);
  EXPECT_EQ(p.idle_threshold_sec, 300u);
  EXPECT_FALSE(p.start_on_os_login);
  EXPECT_FALSE(p.allow_user_pause);
  EXPECT_FALSE(p.background_time_billable);
  EXPECT_TRUE(p.capture_app_usage);
  EXPECT_TRUE(p.capture_screenshots);
  EXPECT_TRUE(p.live_status_enabled);
  EXPECT_FALSE(p.timezone.has_value());
}

TEST(DesktopPolicy, EmptyOrForeignDocumentGivesDefaultsWithTheCurrentIntervals) {
  const DesktopPolicy current = current_with_intervals(120, 45);
  DesktopPolicy expected = DesktopPolicy::defaults();
  expected.screenshot_interval_sec = 120;
  expected.idle_threshold_sec = 45;
  for (std::string_view doc : {"{}", "[]", "null", "42", "\"policy\"", R"({"policies":"none"})"}) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(read(doc, current), expected);
  }
}

TEST(DesktopPolicy, FullDocumentIsTakenFieldByField) {
  const DesktopPolicy p = read(R"({
    "work_mode": "productivity_only", "tasks_enabled": true, "refresh_after_sec": 300,
    "screenshot_interval_sec": 900, "idle_threshold_sec": 120, "timezone": "Europe/Berlin",
    "server_time": "2024-05-01T10:00:00Z",
    "policies": {
      "tracking_mode": "always_on", "capture_window_titles": false, "capture_urls": false,
      "anticheat_action": "stop", "blocked_processes": ["steam", " Discord.exe "],
      "relaunch_after_quit_minutes": 15, "start_on_os_login": true, "allow_user_pause": true,
      "background_time_billable": true, "capture_app_usage": false, "capture_screenshots": false,
      "live_status_enabled": false
    }})");
  DesktopPolicy expected;
  expected.work_mode = "productivity_only";
  expected.tasks_enabled = true;
  expected.tracking_always_on = true;
  expected.capture_window_titles = false;
  expected.capture_urls = false;
  expected.refresh_after_sec = 300;
  expected.anticheat_action = AnticheatAction::Stop;
  expected.blocked_processes = {"steam", " Discord.exe "};
  expected.relaunch_after_quit_minutes = 15;
  expected.screenshot_interval_sec = 900;
  expected.idle_threshold_sec = 120;
  expected.start_on_os_login = true;
  expected.allow_user_pause = true;
  expected.background_time_billable = true;
  expected.capture_app_usage = false;
  expected.capture_screenshots = false;
  expected.live_status_enabled = false;
  expected.timezone = "Europe/Berlin";
  EXPECT_EQ(p, expected);
}

TEST(DesktopPolicy, IntervalsOutsideTheirRangeKeepTheCurrentValue) {
  const DesktopPolicy current = current_with_intervals(240, 90);
  struct Case {
    std::string value;
    uint32_t expected;
  };
  const Case cases[] = {
      {"29", 240},      {"86401", 240},  {"600.0", 240},        {"-60", 240},    {"\"600\"", 240},
      {"null", 240},    {"true", 240},   {"30", 30},            {"86400", 86400}, {"4294967896", 600},
      {"1e3", 240},     {"0", 240},      {"18446744073709551616", 240},
  };
  for (const auto& c : cases) {
    for (const std::string key : {"screenshot_interval_sec", "idle_threshold_sec"}) {
      SCOPED_TRACE(key + " = " + c.value);
      const DesktopPolicy p = read("{\"" + key + "\": " + c.value + "}", current);
      const uint32_t fallback = key == "screenshot_interval_sec" ? 240 : 90;
      const uint32_t want = c.expected == 240 ? fallback : c.expected;
      EXPECT_EQ(key == "screenshot_interval_sec" ? p.screenshot_interval_sec : p.idle_threshold_sec, want);
    }
  }
}

TEST(DesktopPolicy, NumbersByTheirRules) {
  struct Case {
    std::string doc;
    std::function<uint32_t(const DesktopPolicy&)> field;
    uint32_t expected;
  };
  auto refresh = [](const DesktopPolicy& p) { return p.refresh_after_sec; };
  auto relaunch = [](const DesktopPolicy& p) { return p.relaunch_after_quit_minutes; };
  const Case cases[] = {
      {R"({"refresh_after_sec": 10})", refresh, 60},
      {R"({"refresh_after_sec": 0})", refresh, 60},
      {R"({"refresh_after_sec": 60})", refresh, 60},
      {R"({"refresh_after_sec": 3600})", refresh, 3600},
      {R"({})", refresh, 900},
      {R"({"refresh_after_sec": 120.5})", refresh, 900},
      {R"({"refresh_after_sec": -5})", refresh, 900},
      {R"({"refresh_after_sec": 4294967896})", refresh, 600},
      {R"({"refresh_after_sec": 4294967306})", refresh, 60},
      {R"({"policies": {"relaunch_after_quit_minutes": 0}})", relaunch, 0},
      {R"({"policies": {"relaunch_after_quit_minutes": 1440}})", relaunch, 1440},
      {R"({"policies": {"relaunch_after_quit_minutes": 1441}})", relaunch, 60},
      {R"({"policies": {"relaunch_after_quit_minutes": 4294967301}})", relaunch, 60},
      {R"({"policies": {"relaunch_after_quit_minutes": 30.0}})", relaunch, 60},
      {R"({"relaunch_after_quit_minutes": 5})", relaunch, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(c.field(read(c.doc)), c.expected);
  }
}

TEST(DesktopPolicy, TextsAndFlagsByTheirRules) {
  EXPECT_FALSE(read(R"({"work_mode":"productivity_only"})").tasks_enabled);
  EXPECT_TRUE(read(R"({"work_mode":"productivity_only","tasks_enabled":true})").tasks_enabled);
  EXPECT_FALSE(read(R"({"tasks_enabled":false})").tasks_enabled);
  EXPECT_FALSE(read(R"({"work_mode":"productivity_only","tasks_enabled":"yes"})").tasks_enabled);
  EXPECT_EQ(read(R"({"work_mode":"Productivity_Only"})").work_mode, "task_based");
  EXPECT_TRUE(read(R"({"work_mode":"Productivity_Only"})").tasks_enabled);
  EXPECT_EQ(read(R"({"work_mode":7})").work_mode, "task_based");

  EXPECT_TRUE(read(R"({"policies":{"tracking_mode":"always_on"}})").tracking_always_on);
  EXPECT_FALSE(read(R"({"policies":{"tracking_mode":"ALWAYS_ON"}})").tracking_always_on);
  EXPECT_FALSE(read(R"({"policies":{"tracking_mode":"task"}})").tracking_always_on);
  EXPECT_FALSE(read(R"({"tracking_mode":"always_on"})").tracking_always_on);

  for (std::string_view action : {"detect", "stop", "off"}) {
    const auto p = read(std::string(R"({"policies":{"anticheat_action":")") + std::string(action) + "\"}}");
    EXPECT_EQ(wire_name(p.anticheat_action), action);
    EXPECT_EQ(parse_anticheat_action(action), p.anticheat_action);
  }
  for (std::string_view other : {R"("block")", R"("STOP")", "true", "1"}) {
    const auto p = read(std::string(R"({"policies":{"anticheat_action":)") + std::string(other) + "}}");
    EXPECT_EQ(p.anticheat_action, AnticheatAction::Detect);
  }

  // A boolean of another type falls back to the default.
  const auto wrong = read(R"({"policies":{"capture_urls":"false","allow_user_pause":1,"live_status_enabled":null}})");
  EXPECT_TRUE(wrong.capture_urls);
  EXPECT_FALSE(wrong.allow_user_pause);
  EXPECT_TRUE(wrong.live_status_enabled);

  EXPECT_EQ(read(R"({"timezone":"  Europe/Berlin\t"})").timezone, "Europe/Berlin");
  EXPECT_EQ(read(R"({"timezone":"   "})").timezone, std::nullopt);
  EXPECT_EQ(read(R"({"timezone":"Mars/Olympus"})").timezone, "Mars/Olympus");
  EXPECT_EQ(read(R"({"timezone":3600})").timezone, std::nullopt);
}

TEST(DesktopPolicy, BlockedProgramsKeepTheFirstHundredStrings) {
  json::Value many = json::Value::array();
  for (int i = 0; i < 150; ++i) {
    // Appended: GCC 12 at -O3 reports a false -Wrestrict for "p" + a number.
    std::string name = "p";
    name += std::to_string(i);
    many.push_back(name);
  }
  auto p = DesktopPolicy::from_json({{"policies", {{"blocked_processes", many}}}}, DesktopPolicy::defaults());
  ASSERT_EQ(p.blocked_processes.size(), 100u);
  EXPECT_EQ(p.blocked_processes.front(), "p0");
  EXPECT_EQ(p.blocked_processes.back(), "p99");

  json::Value mixed = json::Value::array();
  for (int i = 0; i < 100; ++i) mixed.push_back(i);
  for (int i = 0; i < 5; ++i) mixed.push_back("s" + std::to_string(i));
  mixed.push_back(nullptr);
  mixed.push_back(json::Value::object());
  p = DesktopPolicy::from_json({{"policies", {{"blocked_processes", mixed}}}}, DesktopPolicy::defaults());
  EXPECT_EQ(p.blocked_processes, (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));

  EXPECT_TRUE(read(R"({"policies":{"blocked_processes":"steam"}})").blocked_processes.empty());
}

TEST(DesktopPolicy, CachedDocumentOverTheDefaults) {
  EXPECT_EQ(desktop_config::from_cache(std::nullopt), DesktopPolicy::defaults());
  EXPECT_EQ(desktop_config::from_cache(std::string("{not json")), DesktopPolicy::defaults());
  const auto p = desktop_config::from_cache(std::string(R"({"idle_threshold_sec": 60, "screenshot_interval_sec": 5})"));
  EXPECT_EQ(p.idle_threshold_sec, 60u);
  EXPECT_EQ(p.screenshot_interval_sec, 600u);
}

}  // namespace
}  // namespace tlw
