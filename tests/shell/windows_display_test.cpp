// Windows: the manifest's main window, a popup built in code, and the
// operations by label.

#include <gtest/gtest.h>

#include "shell/testing.hpp"
#include "tests/shell/display_harness.hpp"

namespace tlw::gui {
namespace {

using shell::testing::window_info;

// Tests window handling by label: the main window as the manifest sets it up, a popup opened from
// code, the monitor geometry, hiding and showing, per-window events and invocations, and the close
// hook. The cases use no fixture and count on main being shown at 600 x 800, so each one puts back
// what it changes: sizes are restored, main is shown again and the popup is closed. The screen is
// taken to be a single 1920 x 1080 monitor at scale 1, and the geometry checks rest on that.
TEST(Windows, MainWindowFollowsTheManifest) {
  ASSERT_TRUE(page_ready("main"));
  EXPECT_EQ(shell::testing::page_uri("main"), "tlw://localhost/index.html");
  const auto info = window_info("main");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Tallyweave");
  EXPECT_EQ(info->width, 600);
  EXPECT_EQ(info->height, 800);
  EXPECT_TRUE(info->resizable);
  EXPECT_TRUE(info->decorated);
  EXPECT_TRUE(info->visible);
  EXPECT_FALSE(info->skip_taskbar);
  EXPECT_TRUE(info->has_icon);
  // Centred on the 1920 x 1080 screen.
  EXPECT_NEAR(info->x, (1920 - 600) / 2, 40);
  EXPECT_NEAR(info->y, (1080 - 800) / 2, 40);
}

TEST(Windows, MainWindowHasAMinimumButNoMaximumSize) {
  shell::testing::resize_window("main", 100, 100);
  // Asking for 100 x 100 leaves the window at 450 x 640, its minimum.
  EXPECT_TRUE(eventually([] {
    const auto i = window_info("main");
    return i && i->width == 450 && i->height == 640;
  })) << window_info("main")->width
      << "x" << window_info("main")->height;
  // 1700 x 1000, beyond the default, is taken as asked, so no maximum applies.
  shell::testing::resize_window("main", 1700, 1000);
  EXPECT_TRUE(eventually([] {
    const auto i = window_info("main");
    return i && i->width == 1700 && i->height == 1000;
  }));
  shell::testing::resize_window("main", 600, 800);
  EXPECT_TRUE(eventually([] {
    const auto i = window_info("main");
    return i && i->width == 600 && i->height == 800;
  }));
}

TEST(Windows, PrimaryMonitorGeometry) {
  const auto m = shell::primary_monitor("main");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->x, 0);
  EXPECT_EQ(m->y, 0);
  EXPECT_EQ(m->width, 1920);
  EXPECT_EQ(m->height, 1080);
  EXPECT_EQ(m->scale, 1);
  // A label with no window gives an empty result rather than a monitor.
  EXPECT_FALSE(shell::primary_monitor("no-such-window"));
}

TEST(Windows, HideShowAndFocusByLabel) {
  shell::hide_window("main");
  EXPECT_TRUE(eventually([] { return !shell::window_visible("main"); }));
  // The page goes with the hidden window's view.
  EXPECT_FALSE(shell::testing::has_web_view("main"));
  std::string error;
  // With no page, eval yields null and fills the error text.
  EXPECT_TRUE(eval("main", "return window.__ready;", &error).is_null());
  EXPECT_FALSE(error.empty());
  // Minimize and unminimize run on the hidden window before it is shown, so the show still works
  // after both.
  shell::testing::minimize_window("main");
  shell::unminimize_window("main");
  shell::show_window("main");
  shell::focus_window("main");
  EXPECT_TRUE(eventually([] { return shell::window_visible("main"); }));
  EXPECT_TRUE(page_ready("main"));
  // Unknown labels are ignored.
  shell::show_window("nope");
  shell::hide_window("nope");
  shell::close_window("nope");
  EXPECT_FALSE(shell::window_exists("nope"));
}

TEST(Windows, PopupBuiltInCodeWithItsOwnPageAndEvents) {
  const shell::WindowConfig popup = popup_config();
  ASSERT_TRUE(shell::open_window(popup).ok());
  // The second open with the same label fails while the first window exists.
  EXPECT_FALSE(shell::open_window(popup).ok());  // one window per label
  ASSERT_TRUE(page_ready("popup"));
  EXPECT_EQ(shell::testing::page_uri("popup"), "tlw://localhost/index.html?popup=1");
  const auto info = window_info("popup");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->width, 340);
  EXPECT_EQ(info->height, 210);
  EXPECT_FALSE(info->resizable);
  EXPECT_FALSE(info->decorated);
  EXPECT_TRUE(info->skip_taskbar);
  EXPECT_TRUE(info->always_on_top);
  EXPECT_EQ(info->x, 1564);
  EXPECT_EQ(info->y, 40);

  // Both lists are reset so the counts below cover only this case's events.
  eval("main", "window.__events = []; return true;");
  eval("popup", "window.__events = []; return true;");
  shell::emit_to("popup", "popup://update", {{"kind", "idle"}, {"title", "t"}, {"body", "b"}});
  shell::emit_to("main", "tray://stop");
  shell::emit("test://everyone", 3);
  ASSERT_TRUE(eventually([] { return eval("popup", "return window.__events.length;") == 2; }));
  ASSERT_TRUE(eventually([] { return eval("main", "return window.__events.length;") == 2; }));
  EXPECT_EQ(eval("popup", "return window.__events.map((e) => e.event);"),
            json::parse(R"(["popup://update","test://everyone"])").value());
  EXPECT_EQ(eval("popup", "return window.__events[0].payload;"),
            json::parse(R"({"body":"b","kind":"idle","title":"t"})").value());
  EXPECT_EQ(eval("main", "return window.__events.map((e) => e.event);"),
            json::parse(R"(["tray://stop","test://everyone"])").value());

  // The popup page may invoke too, under its own label.
  clear_invocations();
  EXPECT_EQ(eval("popup", "return await invoke('echo', {from: 'popup'});"),
            json::parse(R"({"from":"popup"})").value());
  ASSERT_EQ(invocations().size(), 1U);
  // The invocation is recorded under the label of the window whose page made it.
  EXPECT_EQ(invocations()[0].window, "popup");

  shell::close_window("popup");
  EXPECT_TRUE(eventually([] { return !shell::window_exists("popup"); }));
}

TEST(Windows, ClosingAsksTheHookWhichMayKeepTheWindow) {
  const size_t before = close_requests().size();
  // For main the hook is asked and the window stays, still visible.
  shell::testing::request_close("main");
  ASSERT_TRUE(eventually([&] { return close_requests().size() == before + 1; }));
  EXPECT_EQ(close_requests().back(), "main");
  EXPECT_TRUE(shell::window_exists("main"));
  EXPECT_TRUE(shell::window_visible("main"));

  shell::WindowConfig popup;
  popup.label = "popup";
  popup.width = 200;
  popup.height = 100;
  ASSERT_TRUE(shell::open_window(popup).ok());
  // A popup opened with just a label and a size closes on the same request after the hook has been
  // asked.
  shell::testing::request_close("popup");
  EXPECT_TRUE(eventually([] { return !shell::window_exists("popup"); }));
  EXPECT_EQ(close_requests().back(), "popup");
}

}  // namespace
}  // namespace tlw::gui
