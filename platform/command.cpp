#include "platform/command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/spawn.hpp"

namespace tlw::platform {
namespace {

constexpr size_t kMaxOutput = 64 * 1024;

using SteadyClock = std::chrono::steady_clock;

int remaining_ms(SteadyClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

void kill_and_reap(pid_t pid) {
  // The child leads its own process group: this also ends what it started.
  ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the child's end until the deadline; false when it is still running.
bool wait_until(pid_t pid, SteadyClock::time_point deadline) {
  for (;;) {
    const pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno != EINTR) return true;  // ECHILD: reaped elsewhere (SIGCHLD ignored)
    if (SteadyClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::optional<std::string> run_command(const std::vector<std::string>& argv, Duration timeout) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  const int read_end = fds[0];
  const int write_end = fds[1];

  const auto deadline = SteadyClock::now() + timeout;
  auto spawned = spawn_process(argv, SpawnOptions{SpawnGroup::kOwnProcessGroup, write_end});
  ::close(write_end);
  if (!spawned) {
    ::close(read_end);
    return std::nullopt;
  }
  const pid_t pid = *spawned;

  std::string output;
  bool timed_out = false;
  char buffer[4096];
  for (;;) {
    pollfd p{read_end, POLLIN, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      timed_out = true;
      break;
    }
    const ssize_t n = ::read(read_end, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    if (output.size() < kMaxOutput)
      output.append(buffer, std::min(static_cast<size_t>(n), kMaxOutput - output.size()));
  }
  ::close(read_end);

  if (timed_out || !wait_until(pid, deadline)) {
    kill_and_reap(pid);
    return std::nullopt;
  }
  return output;
}

}  // namespace tlw::platform
