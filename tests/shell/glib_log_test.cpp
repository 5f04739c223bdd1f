/*
 * Checks how GLib log records enter the program's own log: how severities map, which target and
 * fields each forwarded record carries, and that records a sink has disabled never reach its
 * write.
 */
#include "shell/glib_log.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

// Six GLib levels fold into four of ours: CRITICAL joins ERROR as Error, and MESSAGE joins INFO as
// Info.
TEST(GlibLog, LevelsMapToOurs) {
  EXPECT_EQ(shell::glib_level(G_LOG_LEVEL_ERROR), log::Level::Error);
  EXPECT_EQ(shell::glib_level(G_LOG_LEVEL_CRITICAL), log::Level::Error);
  EXPECT_EQ(shell::glib_level(G_LOG_LEVEL_WARNING), log::Level::Warn);
  EXPECT_EQ(shell::glib_level(G_LOG_LEVEL_MESSAGE), log::Level::Info);
  EXPECT_EQ(shell::glib_level(G_LOG_LEVEL_INFO), log::Level::Info);
  EXPECT_EQ(shell::glib_level(G_LOG_LEVEL_DEBUG), log::Level::Debug);
}

TEST(GlibLog, LibraryRecordsReachOurSink) {
  test::LogCapture capture;
  shell::forward_glib_logs();
  // If the forwarder were installed twice, each g_log below would arrive twice and the count of
  // three would fail.
  shell::forward_glib_logs();  // a second call changes nothing
  g_log("Gtk", G_LOG_LEVEL_WARNING, "widget %s misbehaved", "x");
  g_log("WebKit", G_LOG_LEVEL_MESSAGE, "plain message");
  // With a null domain the target is plain "glib" and has no "::" suffix.
  g_log(nullptr, G_LOG_LEVEL_DEBUG, "no domain");
  const auto events = capture.find("[GLib] event=log");
  ASSERT_EQ(events.size(), 3U);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "glib::Gtk");
  EXPECT_EQ(events[0].field("domain"), "Gtk");
  EXPECT_EQ(events[0].field("message"), "widget x misbehaved");
  EXPECT_EQ(events[1].level, log::Level::Info);
  EXPECT_EQ(events[1].target, "glib::WebKit");
  EXPECT_EQ(events[2].level, log::Level::Debug);
  EXPECT_EQ(events[2].target, "glib");
}

// A sink that lets only warnings and errors through: more verbose library
// records are not forwarded at all.
TEST(GlibLog, FilteredLevelsAreNotForwarded) {
  struct WarnOnly : log::Sink {
    bool enabled(log::Level level, std::string_view) const override {
      return level >= log::Level::Warn;
    }
    void write(const log::Record& r) override {
      messages.push_back(std::string(log::level_name(r.level)));
    }
    std::vector<std::string> messages;
  };
  auto sink = std::make_shared<WarnOnly>();
  // replace_for_tests returns the sink it displaced, which is put back before the checks so later
  // tests get the usual sink even if an expectation fails.
  auto previous = log::replace_for_tests(sink);
  shell::forward_glib_logs();
  g_log("Gtk", G_LOG_LEVEL_INFO, "chatty");
  g_log("Gtk", G_LOG_LEVEL_DEBUG, "chattier");
  g_log("Gtk", G_LOG_LEVEL_CRITICAL, "bad");
  log::replace_for_tests(previous);
  // INFO and DEBUG map below Warn and are filtered out; only CRITICAL passes, arriving as Error,
  // whose name is "ERROR".
  EXPECT_EQ(sink->messages, (std::vector<std::string>{"ERROR"}));
}

}  // namespace
}  // namespace tlw
