// Capture under a real X server (Xvfb): RandR monitors, MIT-SHM and the
// core GetImage path, and the backend choice when nothing can be reached.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <string>
#include <vector>

#include "platform/capture.hpp"
#include "platform/capture_source.hpp"
#include "tests/support/display_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::platform::capture {
namespace {

using test::ScopedEnv;
using test::display::decode_jpeg;
using test::display::describe;
using test::display::Picture;
using test::display::Xvfb;

struct Fill {
  std::int16_t x, y;
  std::uint16_t w, h;
  Picture::Rgb colour;
};

// Paints rectangles straight onto the root window (no window manager, no
// compositor: the paint stays until the server ends).
void paint_root(const std::string& display, const std::vector<Fill>& fills) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  for (const Fill& f : fills) {
    const std::uint32_t pixel = (std::uint32_t(f.colour.r) << 16) |
                                (std::uint32_t(f.colour.g) << 8) | std::uint32_t(f.colour.b);
    xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &pixel);
    const xcb_rectangle_t rect{f.x, f.y, f.w, f.h};
    xcb_poly_fill_rectangle(c, screen->root, gc, 1, &rect);
  }
  xcb_free_gc(c, gc);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // wait until painted
  xcb_disconnect(c);
}

class X11Capture : public ::testing::Test {
 protected:
  void start(std::uint32_t width, std::uint32_t height,
             const std::vector<std::string>& extra = {}) {
    if (!server_.start(width, height, extra))
      GTEST_SKIP() << "no X server for this test: " << server_.failure();
    display_.emplace("DISPLAY", server_.display().c_str());
  }

  // Replaces the server's own monitor by the given ones; the first takes
  // the server's output, the others are virtual.
  void set_monitors(const std::vector<std::string>& geometries) {
    for (std::size_t i = 0; i < geometries.size(); ++i) {
      const std::string output = i == 0 ? "screen" : "none";
      // Appended: GCC 12 at -O3 reports a false -Wrestrict for "M" + a number.
      std::string name = "M";
      name += std::to_string(i);
      ASSERT_EQ(server_.client({"xrandr", "--setmonitor", name, geometries[i], output}), 0)
          << geometries[i];
    }
  }

  Picture capture(std::uint32_t width, std::uint32_t height) {
    auto image = capture_all();
    EXPECT_TRUE(image.ok()) << image.error().to_string();
    if (!image.ok()) return {};
    EXPECT_EQ(image->width, width);
    EXPECT_EQ(image->height, height);
    auto picture = decode_jpeg(image->jpeg);
    EXPECT_TRUE(picture.has_value());
    return picture.value_or(Picture{});
  }

  Xvfb server_;
  // Whatever the machine's session has must not decide the backend here.
  ScopedEnv no_wayland_{"WAYLAND_DISPLAY", nullptr};
  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  std::optional<ScopedEnv> display_;
};

TEST_F(X11Capture, SolidRootGivesPictureOfTheScreen) {
  start(640, 480);
  if (IsSkipped()) return;
  ASSERT_EQ(server_.client({"xsetroot", "-solid", "#3366cc"}), 0);
  const Picture p = capture(640, 480);
  if (p.width == 0) return;
  for (const auto& [x, y] :
       std::vector<std::pair<int, int>>{{0, 0}, {320, 240}, {639, 479}, {5, 470}}) {
    EXPECT_COLOUR(p, x, y, (Picture::Rgb{0x33, 0x66, 0xcc}));
  }
}

TEST_F(X11Capture, MonitorsOfDifferentHeightsSideBySideWithBlackBand) {
  start(3200, 1080);
  if (IsSkipped()) return;
  const Picture::Rgb red{230, 20, 20}, green{20, 200, 40}, white{255, 255, 255};
  // The screen below the shorter monitor is white: the band in the picture
  // must come from the canvas, not from the screen.
  paint_root(
      server_.display(),
      {{0, 0, 1920, 1080, red}, {1920, 0, 1280, 1024, green}, {1920, 1024, 1280, 56, white}});
  set_monitors({"1920/508x1080/286+0+0", "1280/338x1024/270+1920+0"});
  const Picture p = capture(3200, 1080);
  if (p.width == 0) return;
  EXPECT_COLOUR(p, 10, 10, red);
  EXPECT_COLOUR(p, 1910, 1070, red);
  EXPECT_COLOUR(p, 1926, 10, green);
  EXPECT_COLOUR(p, 3190, 1015, green);
  EXPECT_COLOUR(p, 1930, 1032, (Picture::Rgb{0, 0, 0}));
  EXPECT_COLOUR(p, 3199, 1079, (Picture::Rgb{0, 0, 0}));
}

TEST_F(X11Capture, StackedMonitorsEndUpSideBySideUpperFirst) {
  start(800, 1200);
  if (IsSkipped()) return;
  const Picture::Rgb red{230, 20, 20}, blue{30, 40, 220};
  paint_root(server_.display(), {{0, 0, 800, 600, red}, {0, 600, 800, 600, blue}});
  // Listed lower one first.
  set_monitors({"800/200x600/150+0+600", "800/200x600/150+0+0"});
  const Picture p = capture(1600, 600);
  if (p.width == 0) return;
  EXPECT_COLOUR(p, 10, 300, red);
  EXPECT_COLOUR(p, 790, 590, red);
  EXPECT_COLOUR(p, 810, 10, blue);
  EXPECT_COLOUR(p, 1590, 590, blue);
}

TEST_F(X11Capture, WithoutSharedMemoryTheCoreRequestServes) {
  start(320, 200, {"-extension", "MIT-SHM"});
  if (IsSkipped()) return;
  const Picture::Rgb left{200, 100, 50}, right{50, 100, 200};
  paint_root(server_.display(), {{0, 0, 160, 200, left}, {160, 0, 160, 200, right}});
  set_monitors({"160/40x200/50+0+0", "160/40x200/50+160+0"});
  const Picture p = capture(320, 200);
  if (p.width == 0) return;
  EXPECT_COLOUR(p, 80, 100, left);
  EXPECT_COLOUR(p, 240, 100, right);
}

TEST_F(X11Capture, MonitorOutsideTheScreenIsSkipped) {
  start(320, 200);
  if (IsSkipped()) return;
  ASSERT_EQ(server_.client({"xsetroot", "-solid", "#20c040"}), 0);
  set_monitors({"320/80x200/50+0+0", "100/30x100/30+400+0"});
  const Picture p = capture(320, 200);
  if (p.width == 0) return;
  EXPECT_COLOUR(p, 160, 100, (Picture::Rgb{0x20, 0xc0, 0x40}));
}

TEST(CaptureAll, NoDisplayAtAllIsACaptureError) {
  ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  ScopedEnv no_x11("DISPLAY", nullptr);
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
  auto image = capture_all();
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().kind(), CaptureError::Kind::Capture);
  EXPECT_EQ(
      image.error().to_string(),
      "capture failed: no display to capture (x11: DISPLAY is not set; portal: no session bus)");
}

TEST(CaptureAll, UnreachableServersAreACaptureError) {
  test::TempDir runtime;  // no compositor socket, no bus socket in it
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-tlw-absent");
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
  ScopedEnv x11("DISPLAY", ":4093");
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  auto image = capture_all();
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(
      image.error().to_string(),
      "capture failed: no display to capture (wayland: cannot connect to the Wayland compositor; "
      "portal: no session bus; x11: cannot connect to the X server)");
}

}  // namespace
}  // namespace tlw::platform::capture
