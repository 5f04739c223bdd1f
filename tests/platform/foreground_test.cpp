#include "platform/foreground.hpp"

#include <gtest/gtest.h>

#include "platform/browser_url.hpp"
#include "platform/x11.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::platform::foreground {
namespace {

TEST(Foreground, AppNameIsTheExecutableWithoutItsLastExtension) {
  EXPECT_EQ(app_name_of("/opt/tools/viewer.bin"), "viewer");
  EXPECT_EQ(app_name_of("/usr/lib/a.b.c"), "a.b");
  EXPECT_EQ(app_name_of("/usr/bin/firefox-esr"), "firefox-esr");
  EXPECT_EQ(app_name_of("/home/me/.hidden"), ".hidden");
  EXPECT_EQ(app_name_of("/usr/bin/code (deleted)"), "code");
  EXPECT_EQ(app_name_of(""), "");
}

TEST(Foreground, BuildsTheReadingFromWhatTheWindowSystemTells) {
  const auto w = from_facts({"  Inbox  ", "/opt/tools/viewer.bin", "Viewer"});
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->app, "viewer");
  EXPECT_EQ(w->title, "Inbox");
  EXPECT_FALSE(w->url.has_value());

  // Without a known executable the window system's name stands in.
  EXPECT_EQ(from_facts({"x", "", "Gimp"})->app, "Gimp");
  EXPECT_EQ(from_facts({"x", "/ ", "Gimp"})->app, "Gimp") << "a blank file name is no name";
  EXPECT_EQ(from_facts({"x", "", " Gimp "})->app, " Gimp ") << "the name itself is kept as it is";
  EXPECT_FALSE(from_facts({"Inbox", "", "  "}).has_value());
  EXPECT_FALSE(from_facts({"Inbox", "", ""}).has_value());

  // An empty or blank title is absent; the reading stays.
  const auto untitled = from_facts({" \t ", "/usr/bin/xterm", ""});
  ASSERT_TRUE(untitled.has_value());
  EXPECT_FALSE(untitled->title.has_value());

  // Bytes that are not UTF-8 are repaired, never passed on.
  EXPECT_EQ(from_facts({"caf\xe9", "/usr/bin/app\xff", ""})->title, "caf\xEF\xBF\xBD");
  EXPECT_EQ(from_facts({"x", "/usr/bin/app\xff", ""})->app, "app\xEF\xBF\xBD");
}

TEST(Foreground, CutsLongTitlesAtCharactersNotBytes) {
  std::string title;
  for (int i = 0; i < 600; ++i) title += "\xC3\xA9";  // é, two bytes
  const auto w = from_facts({"  " + title, "/usr/bin/editor", ""});
  ASSERT_TRUE(w->title.has_value());
  EXPECT_EQ(*w->title, title.substr(0, 512 * 2));
}

TEST(Foreground, BrowsersAskTheAddressCacheWhichFindsNothingHere) {
  const auto w =
      from_facts({"News - Mozilla Firefox", "/usr/lib/firefox-esr/firefox-esr", "firefox"});
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->app, "firefox-esr");
  EXPECT_FALSE(w->url.has_value());
}

TEST(BrowserUrl, ResolvesAnUnchangedWindowOnce) {
  int calls = 0;
  const browser_url::Resolver resolver = [&]() -> std::optional<std::string> {
    ++calls;
    return "https://example.com/" + std::to_string(calls);
  };
  const std::optional<std::string> title = "Mail";
  EXPECT_EQ(browser_url::cached_url("chromium", title, resolver), "https://example.com/1");
  EXPECT_EQ(browser_url::cached_url("chromium", title, resolver), "https://example.com/1");
  EXPECT_EQ(calls, 1);
  // A different title, an absent title and another application are new keys.
  EXPECT_EQ(browser_url::cached_url("chromium", std::string("Docs"), resolver),
            "https://example.com/2");
  EXPECT_EQ(browser_url::cached_url("chromium", std::nullopt, resolver), "https://example.com/3");
  EXPECT_EQ(browser_url::cached_url("chromium", std::nullopt, resolver), "https://example.com/3");
  EXPECT_EQ(browser_url::cached_url("chromium", std::string(""), resolver),
            "https://example.com/4");
  EXPECT_EQ(browser_url::cached_url("firefox", std::string(""), resolver), "https://example.com/5");
  EXPECT_EQ(calls, 5);
}

TEST(X11WithoutDisplay, EverySensorAnswersNoReading) {
  {
    test::ScopedEnv display("DISPLAY", nullptr);
    x11::Connection connection;
    EXPECT_EQ(connection.acquire(), nullptr);
    EXPECT_FALSE(x11::idle_ms(connection).has_value());
    EXPECT_FALSE(current(connection).has_value());
  }
  // A display nobody serves.
  ASSERT_FALSE(std::filesystem::exists("/tmp/.X11-unix/X4242"));
  x11::Connection nobody(std::string(":4242"));
  EXPECT_FALSE(x11::idle_ms(nobody).has_value());
  EXPECT_FALSE(query(nobody).has_value());
}

}  // namespace
}  // namespace tlw::platform::foreground
