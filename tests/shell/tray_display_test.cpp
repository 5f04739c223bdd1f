// The tray icon: both backends, its tooltip and its menu.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <mutex>

#include "shell/dispatch.hpp"
#include "shell/testing.hpp"
#include "tests/shell/display_harness.hpp"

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

bool status_notifier_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned != FALSE;
}

// The XEmbed icons of GtkStatusIcons: each is a toplevel of its own.
std::vector<const void*> status_icon_windows() {
  std::vector<const void*> found;
  shell::invoke_sync([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* l = toplevels; l != nullptr; l = l->next) {
      if (g_strcmp0(G_OBJECT_TYPE_NAME(l->data), "GtkTrayIcon") == 0) found.push_back(l->data);
    }
    g_list_free(toplevels);
  });
  return found;
}

// Without a StatusNotifier host on the bus (as in this private session) the
// indicator library shows a status icon of its own after a moment. Its first
// look at our icon folder once crashed a sanitized agent at start-up; the
// indicator has to outlive that moment here and still work.
TEST(Tray, ApplicationIndicatorOutlivesItsFallbackToAStatusIcon) {
  if (status_notifier_host_present()) GTEST_SKIP() << "a tray host answers on this bus";
  const auto before = status_icon_windows();
  auto clicks = std::make_shared<Clicks>();
  ASSERT_TRUE(shell::create_tray(tray_config("fallback", clicks)).ok());
  ASSERT_EQ(shell::tray_backend("fallback"), "ayatana");
  EXPECT_TRUE(eventually([&] {
    for (const void* w : status_icon_windows()) {
      if (std::find(before.begin(), before.end(), w) == before.end()) return true;
    }
    return false;
  }));
  shell::set_tray_tooltip("fallback", "Tallyweave: idle");
  EXPECT_TRUE(shell::testing::activate_tray_item("fallback", "quit"));
  EXPECT_TRUE(shell::testing::remove_tray("fallback"));
  std::lock_guard lock(clicks->mutex);
  EXPECT_EQ(clicks->ids, std::vector<std::string>{"quit"});
}

TEST(Tray, StatusIconWhenNoIndicatorIsWanted) {
  shell::testing::force_tray_backend("status-icon");
  exercise("status", "status-icon");
  shell::testing::force_tray_backend("");
}

}  // namespace
}  // namespace tlw::gui
