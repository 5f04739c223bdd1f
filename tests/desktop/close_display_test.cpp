// Closing a window as the window manager asks for it: the main window stays
// and its page decides ("app://window-close"); the popup closes.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "desktop/windows.hpp"
#include "shell/testing.hpp"
#include "tests/support/eventually.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;

size_t close_events() {
  auto v = shell::testing::evaluate(
      "main", "return window.__events.filter(e => e.event === 'app://window-close').length;");
  return v && v->is_number_unsigned() ? v->get<size_t>() : 0;
}

TEST(CloseRequest, TheMainWindowStaysAndItsPageIsToldOncePerRequest) {
  windows::show_main();
  ASSERT_TRUE(test::eventually([] {
    auto r = shell::testing::evaluate("main", "return window.__ready === true;");
    return r && *r == true;
  }));
  const size_t before = close_events();
  for (size_t n = 1; n <= 2; ++n) {
    shell::testing::request_close("main");
    EXPECT_TRUE(test::eventually([&] { return close_events() == before + n; }));
  }
  // Waits a little longer, so that an extra event arriving late, beyond one per request, would
  // still be caught.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(close_events(), before + 2);
  EXPECT_TRUE(shell::window_exists("main"));
  EXPECT_TRUE(shell::window_visible("main"));

  windows::show_popup(Notice::idle(300));
  ASSERT_TRUE(test::eventually([] { return shell::window_exists("popup"); }));
  shell::testing::request_close("popup");
  EXPECT_TRUE(test::eventually([] { return !shell::window_exists("popup"); }));
  // Closing the popup sends nothing to the main page's close count.
  EXPECT_EQ(close_events(), before + 2);
}

}  // namespace
}  // namespace tlw
