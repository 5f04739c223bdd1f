#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>

#include "platform/foreground.hpp"
#include "platform/x11.hpp"
#include "tests/platform/x_helpers.hpp"
#include "tests/support/eventually.hpp"

namespace tlw::platform::x11 {
namespace {

using std::chrono::seconds;

// Starts an Xvfb of our own on `display` and waits until it accepts
// clients (it writes its number to -displayfd then); none when it does not
// come up, for instance because the number is taken.
std::optional<test::Child> start_xvfb(const std::string& display) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::vector<std::string> args = {"Xvfb", display,   "-displayfd", "3",         "-nolisten",
                                   "tcp",  "-screen", "0",          "320x240x24"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  auto server = test::Child::adopt(pid);
  std::string number;
  char c = 0;
  pollfd p{fds[0], POLLIN, 0};
  while (::poll(&p, 1, 60'000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) return std::nullopt;  // the server ended (or hung); the value stops it
  return server;
}

// The other display suites let the server pick the lowest free number
// (-displayfd, scripts/run-on-xvfb), so while this test's server
// is down its number would be free for them to take, and the connection
// would find their server there. A number from a range of its own keeps the
// display to this test.
std::optional<test::Child> start_xvfb_on_private_number(std::string& display) {
  std::minstd_rand random(
      static_cast<unsigned>(::getpid()) ^
      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int number = 20000 + static_cast<int>(random() % 10000);
    // Appended: GCC 12 at -O3 reports a false -Wrestrict for literal + number.
    std::string lock_file = "/tmp/.X";
    lock_file += std::to_string(number);
    lock_file += "-lock";
    if (std::filesystem::exists(lock_file)) continue;
    std::string name = ":";
    name += std::to_string(number);
    display = std::move(name);
    if (auto server = start_xvfb(display)) return server;
  }
  return std::nullopt;
}

// A private Xvfb and a connection to it that has read from it once.
class X11Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    if (auto started = start_xvfb_on_private_number(display_)) server_.emplace(std::move(*started));
    ASSERT_TRUE(server_.has_value()) << "Xvfb did not start";
    connection_ = std::make_unique<Connection>(display_);
    ASSERT_TRUE(test::eventually([&] { return idle_ms(*connection_).has_value(); }, seconds(30)));
  }

  std::string display_;
  std::optional<test::Child> server_;
  std::unique_ptr<Connection> connection_;
};

TEST_F(X11Connection, SurvivesTheServerGoingAwayAndReconnects) {
  const std::string& display = display_;
  auto& server = server_;
  Connection& connection = *connection_;

  // The server dies under an open connection: readings answer none, and the
  // process lives on (Xlib would have ended it here).
  server->stop();
  EXPECT_FALSE(idle_ms(connection).has_value());
  EXPECT_FALSE(foreground::query(connection).has_value());
  EXPECT_FALSE(idle_ms(connection).has_value());

  // A new server on the same display is picked up by a later reading.
  auto again = start_xvfb(display);
  ASSERT_TRUE(again.has_value()) << "Xvfb did not start again on " << display;
  EXPECT_TRUE(test::eventually([&] { return idle_ms(connection).has_value(); }, seconds(60)));
}

// Runs `read` on a thread of its own; true when it finished within the
// limit. A reading that hangs is released by `release` before the thread is
// joined, so that the test fails instead of hanging with it.
template <class Read, class Release>
bool finishes_within(std::chrono::seconds limit, Read read, Release release) {
  auto done = std::async(std::launch::async, read);
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  if (!in_time) release();
  done.wait();
  return in_time;
}

TEST_F(X11Connection, AServerThatStopsAnsweringDoesNotHoldTheReadings) {
  auto& server = server_;
  Connection& connection = *connection_;

  // The server still holds the connection but answers nothing (hung, or
  // stopped): each reading gives up and answers none, as the tick that asks
  // every second needs; once it answers again, so do the readings, on the
  // same connection. Once with each reading meeting the stall first.
  const auto resume = [&] { ::kill(server->pid(), SIGCONT); };
  const std::function<void()> idle_none = [&] { EXPECT_FALSE(idle_ms(connection).has_value()); };
  const std::function<void()> foreground_none = [&] {
    EXPECT_FALSE(foreground::query(connection).has_value());
  };
  for (const bool foreground_first : {true, false}) {
    SCOPED_TRACE(foreground_first ? "foreground first" : "idle first");
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    EXPECT_TRUE(finishes_within(seconds(60), foreground_first ? foreground_none : idle_none, resume))
        << "a reading waited for a server that does not answer";
    EXPECT_TRUE(finishes_within(
        seconds(60),
        [&] {
          for (int i = 0; i < 5; ++i) {
            idle_none();
            foreground_none();
          }
        },
        resume));
    resume();
    EXPECT_TRUE(test::eventually([&] { return idle_ms(connection).has_value(); }, seconds(60)));
  }
}

TEST_F(X11Connection, ConnectingToAServerThatDoesNotAnswerDoesNotHoldTheReadings) {
  // The server takes the socket but never answers the connection set-up
  // (hung, or stopped): connecting goes on elsewhere, and the readings of a
  // new connection answer none meanwhile.
  const auto resume = [&] { ::kill(server_->pid(), SIGCONT); };
  ASSERT_EQ(::kill(server_->pid(), SIGSTOP), 0);
  Connection fresh(display_);
  EXPECT_TRUE(finishes_within(
      seconds(60),
      [&] {
        for (int i = 0; i < 5; ++i) {
          EXPECT_FALSE(idle_ms(fresh).has_value());
          EXPECT_FALSE(foreground::query(fresh).has_value());
        }
      },
      resume))
      << "a reading waited for a connection the server does not answer";
  resume();
  EXPECT_TRUE(test::eventually([&] { return idle_ms(fresh).has_value(); }, seconds(60)));
}

}  // namespace
}  // namespace tlw::platform::x11
