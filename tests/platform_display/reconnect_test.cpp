#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>

#include "platform/foreground.hpp"
#include "platform/x11.hpp"
#include "tests/platform_display/x_helpers.hpp"
#include "tests/support/eventually.hpp"

namespace tlw::platform::x11 {
namespace {

using std::chrono::seconds;

// Starts an Xvfb of our own. With no display given it picks a free one and
// tells its number through -displayfd.
std::optional<test::Child> start_xvfb(std::string& display) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::vector<std::string> args = {"Xvfb"};
  if (display.empty()) {
    args.insert(args.end(), {"-displayfd", "3"});
  } else {
    args.push_back(display);
  }
  args.insert(args.end(), {"-nolisten", "tcp", "-screen", "0", "320x240x24"});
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
  if (display.empty()) {
    std::string number;
    char c = 0;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 60'000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) {
      ::close(fds[0]);
      return std::nullopt;
    }
    display = ":" + number;
  }
  ::close(fds[0]);
  return server;
}

TEST(X11Connection, SurvivesTheServerGoingAwayAndReconnects) {
  if (!test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  std::string display;
  auto server = start_xvfb(display);
  ASSERT_TRUE(server.has_value()) << "Xvfb did not start";
  Connection connection(display);
  ASSERT_TRUE(test::eventually([&] { return idle_ms(connection).has_value(); }, seconds(30)));

  // The server dies under an open connection: readings answer none, and the
  // process lives on (Xlib would have ended it here).
  server->stop();
  EXPECT_FALSE(idle_ms(connection).has_value());
  EXPECT_FALSE(foreground::query(connection).has_value());
  EXPECT_FALSE(idle_ms(connection).has_value());

  // A new server on the same display is picked up by a later reading.
  auto again = start_xvfb(display);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(test::eventually([&] { return idle_ms(connection).has_value(); }, seconds(60)));
}

}  // namespace
}  // namespace tlw::platform::x11
