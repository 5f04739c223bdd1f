// The tray icon: both backends, its tooltip and its menu.

#include <gtest/gtest.h>

#include <mutex>

#include "shell/testing.hpp"
#include "tests/gui/harness.hpp"

namespace tlw::gui {
namespace {

struct Clicks {
  std::mutex mutex;
  std::vector<std::string> ids;
  bool all_on_main = true;
};

shell::TrayConfig tray_config(const std::string& id, const std::shared_ptr<Clicks>& clicks) {
  shell::TrayConfig c;
  c.id = id;
  c.tooltip = "Tallyweave";
  c.menu = {{"open", "Open Tallyweave"},
            {"stop", "Stop tracking"},
            {"quit", "Quit"},
            {"off", "Disabled", false}};
  c.on_menu = [clicks](const std::string& item) {
    std::lock_guard lock(clicks->mutex);
    clicks->ids.push_back(item);
    clicks->all_on_main = clicks->all_on_main && shell::on_main_thread();
  };
  return c;
}

void exercise(const std::string& id, const std::string& backend) {
  auto clicks = std::make_shared<Clicks>();
  ASSERT_TRUE(shell::create_tray(tray_config(id, clicks)).ok());
  EXPECT_FALSE(shell::create_tray(tray_config(id, clicks)).ok());  // one per id
  EXPECT_EQ(shell::tray_backend(id), backend);
  EXPECT_EQ(shell::testing::tray_tooltip(id), "Tallyweave");
  // The setter waits until the text is applied.
  shell::set_tray_tooltip(id, "Tallyweave: tracking 1h 05m");
  EXPECT_EQ(shell::testing::tray_tooltip(id), "Tallyweave: tracking 1h 05m");
  shell::set_tray_tooltip("no-such-tray", "ignored");

  EXPECT_TRUE(shell::testing::activate_tray_item(id, "stop"));
  EXPECT_TRUE(shell::testing::activate_tray_item(id, "open"));
  EXPECT_FALSE(shell::testing::activate_tray_item(id, "nope"));
  {
    std::lock_guard lock(clicks->mutex);
    EXPECT_EQ(clicks->ids, (std::vector<std::string>{"stop", "open"}));
    EXPECT_TRUE(clicks->all_on_main);
  }
  EXPECT_TRUE(shell::testing::remove_tray(id));
  EXPECT_EQ(shell::tray_backend(id), "");
}

TEST(Tray, ApplicationIndicatorLoadedAtRunTime) { exercise("indicator", "ayatana"); }

TEST(Tray, StatusIconWhenNoIndicatorIsWanted) {
  shell::testing::force_tray_backend("status-icon");
  exercise("status", "status-icon");
  shell::testing::force_tray_backend("");
}

}  // namespace
}  // namespace tlw::gui
