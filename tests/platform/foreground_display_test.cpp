#include "platform/foreground.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/procfs.hpp"
#include "tests/platform/x_helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::platform::foreground {
namespace {

using std::chrono::seconds;

// openbox runs for the whole suite: it is what sets _NET_ACTIVE_WINDOW.
class ActiveWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("DISPLAY") == nullptr || !test::have_program("openbox")) return;
    wm_ = new std::optional<test::Child>(test::Child::spawn({"openbox", "--sm-disable"}));
    test::XClient client;
    if (!client.ok() || !wm_->has_value()) return;
    wm_ready_ = test::eventually(
        [&] { return client.has_root_property("_NET_SUPPORTING_WM_CHECK"); }, seconds(60));
  }
  static void TearDownTestSuite() {
    delete wm_;
    wm_ = nullptr;
  }
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
    if (!test::have_program("openbox")) GTEST_SKIP() << "openbox is not installed";
    ASSERT_TRUE(wm_ready_) << "openbox did not start";
    ASSERT_TRUE(client_.ok());
  }
  void TearDown() override {
    for (const auto w : windows_) client_.destroy(w);
  }

  xcb_window_t window() {
    windows_.push_back(client_.create_window());
    return windows_.back();
  }

  // Shows the window and waits until the reading names this application.
  // The activation is repeated while waiting: a window manager that is
  // still settling in may pass over the first request.
  std::optional<ForegroundWindow> activate_and_read(xcb_window_t w, const std::string& app) {
    return activate_until(w, [&](const auto& r) { return r.has_value() && r->app == app; });
  }
  template <class Pred>
  std::optional<ForegroundWindow> activate_until(xcb_window_t w, Pred done) {
    std::optional<ForegroundWindow> reading;
    auto next_request = std::chrono::steady_clock::now();
    test::eventually(
        [&] {
          if (std::chrono::steady_clock::now() >= next_request) {
            client_.show_and_activate(w);
            next_request += std::chrono::seconds(1);
          }
          reading = current(connection_);
          return done(reading);
        },
        seconds(30));
    return reading;
  }

  // A process whose executable has the given file name, to own a window.
  test::Child process_named(const std::string& file) {
    const auto exe = dir_ / file;
    std::filesystem::copy_file("/bin/sleep", exe);
    ::chmod(exe.c_str(), 0755);
    auto child = test::Child::spawn({exe.string(), "300"});
    if (!child) std::abort();
    return std::move(*child);
  }

  static inline std::optional<test::Child>* wm_ = nullptr;
  static inline bool wm_ready_ = false;
  test::XClient client_;
  x11::Connection connection_;
  test::TempDir dir_;
  std::vector<xcb_window_t> windows_;
};

TEST_F(ActiveWindow, NoneBeforeAnyWindowIsActive) {
  EXPECT_FALSE(current(connection_).has_value());
}

TEST_F(ActiveWindow, NamesTheOwningExecutableAndTrimsTheTitle) {
  auto viewer = process_named("viewer.bin");
  const auto w = window();
  client_.set_utf8(w, "_NET_WM_NAME", "  Inbox  ");
  client_.set_pid(w, static_cast<uint32_t>(viewer.pid()));
  client_.set_latin1(w, "WM_CLASS", std::string("viewer\0Viewer\0", 14));
  const auto reading = activate_and_read(w, "viewer");
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->app, "viewer");
  EXPECT_EQ(reading->title, "Inbox");
  EXPECT_FALSE(reading->url.has_value());
}

TEST_F(ActiveWindow, CutsALongTitleTo512Characters) {
  std::string title;
  for (int i = 0; i < 600; ++i) title += "\xC3\xA9";
  const auto w = window();
  client_.set_utf8(w, "_NET_WM_NAME", title);
  client_.set_pid(w, static_cast<uint32_t>(::getpid()));
  const std::string self(procfs::file_name(*procfs::exe_path(::getpid())));
  const auto reading = activate_and_read(w, self);
  ASSERT_TRUE(reading.has_value());
  ASSERT_TRUE(reading->title.has_value());
  EXPECT_EQ(*reading->title, title.substr(0, 1024));
}

TEST_F(ActiveWindow, FallsBackToTheWindowClassAndLatin1Name) {
  const auto w = window();
  // No _NET_WM_PID and no _NET_WM_NAME: an old-style X client.
  client_.set_latin1(w, "WM_NAME", "Caf\xe9 menu");
  client_.set_latin1(w, "WM_CLASS", std::string("xcalc\0XCalc\0", 12));
  const auto reading = activate_and_read(w, "XCalc");
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->title, "Caf\xC3\xA9 menu");
}

TEST_F(ActiveWindow, AnUntitledWindowIsStillAReading) {
  auto proc = process_named("untitled");
  const auto w = window();
  client_.set_pid(w, static_cast<uint32_t>(proc.pid()));
  client_.set_utf8(w, "_NET_WM_NAME", "   ");
  const auto reading = activate_and_read(w, "untitled");
  ASSERT_TRUE(reading.has_value());
  EXPECT_FALSE(reading->title.has_value());
}

TEST_F(ActiveWindow, AWindowWithoutAnyNameIsNoReading) {
  auto marker = process_named("marker");
  const auto first = window();
  client_.set_pid(first, static_cast<uint32_t>(marker.pid()));
  ASSERT_TRUE(activate_and_read(first, "marker").has_value());

  // Neither a process nor a class: nothing names the application.
  const auto anonymous = window();
  client_.set_utf8(anonymous, "_NET_WM_NAME", "Anonymous");
  EXPECT_FALSE(activate_until(anonymous, [](const auto& r) { return !r.has_value(); }).has_value());
}

TEST_F(ActiveWindow, AMalformedWindowClassIsReadWithinItsBytes) {
  // Any client may set these on its window; none may make the reader look
  // past the end of the property.
  auto marker = process_named("marker");
  const auto first = window();
  client_.set_pid(first, static_cast<uint32_t>(marker.pid()));
  ASSERT_TRUE(activate_and_read(first, "marker").has_value());

  // Empty: nothing names the application.
  const auto empty = window();
  client_.set_utf8(empty, "_NET_WM_NAME", "Empty class");
  client_.set_latin1(empty, "WM_CLASS", std::string());
  EXPECT_FALSE(activate_until(empty, [](const auto& r) { return !r.has_value(); }).has_value());

  // One name filling whole 32-bit units, without its terminating NUL.
  const auto unterminated = window();
  client_.set_utf8(unterminated, "_NET_WM_NAME", "Unterminated class");
  client_.set_latin1(unterminated, "WM_CLASS", "abcd");
  const auto reading = activate_and_read(unterminated, "abcd");
  ASSERT_TRUE(reading.has_value());
  EXPECT_EQ(reading->app, "abcd");
}

}  // namespace
}  // namespace tlw::platform::foreground
