/*
 * Runs a private dbus-daemon. start() writes a .service file for each recorded activatable name
 * and a bus configuration into the temporary directory, then spawns the daemon. It returns true
 * only after the daemon has printed its address and its socket exists. stop() terminates and reaps
 * the daemon and removes the socket, so start() can follow it at the same address. failure_ keeps
 * the reason the last start() failed.
 */
#include "tests/support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace tlw::test {

void PrivateBus::add_activatable(const std::string& name, const std::string& command) {
  // Only recorded here; the next start() writes its service file.
  activatable_.emplace_back(name, command);
}

bool PrivateBus::start() {
  // Ending any running daemon first lets start() be called again. The old socket file is removed
  // next, so the is_socket check after the wait cannot pass on a file left behind.
  stop();
  failure_.clear();
  std::error_code ec;
  std::filesystem::remove(socket(), ec);
  const auto services = dir_ / "services";
  std::filesystem::create_directories(services, ec);
  for (const auto& [name, command] : activatable_) {
    std::ofstream(services / (name + ".service"))
        << "[D-BUS Service]\nName=" << name << "\nExec=" << command << "\n";
  }
  const auto config = dir_ / "bus.conf";
  std::ofstream(config)
      << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
      << socket().string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <servicedir>)"
      << services.string() << R"(</servicedir>
  <limit name="service_start_timeout">120000</limit>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  const std::string log = (dir_ / "bus.log").string();
  // The daemon prints its address on fd 3 once it accepts connections. The
  // socket's file appears earlier (at bind, before listen): a peer that
  // connected as soon as it saw the file could be refused on a busy machine.
  int ready[2];
  // O_CLOEXEC keeps both pipe ends out of the daemon except the copy on fd 3, because dup2 clears
  // the flag on the copy it makes.
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    failure_ = "cannot make a pipe: " + std::string(std::strerror(errno));
    return false;
  }
  std::vector<std::string> argv{"dbus-daemon", "--nofork", "--nopidfile", "--print-address=3",
                                "--config-file=" + config.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
  // Closing the write end right after lets a read on ready[0] see end of file once the daemon
  // exits.
  const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  if (rc != 0) {
    ::close(ready[0]);
    pid_ = -1;
    failure_ = "cannot start dbus-daemon: " + std::string(std::strerror(rc));
    return false;
  }
  std::string printed;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Waits at most 30 s in total for a newline. EINTR retries, while a timeout, a poll error or end
  // of file ends the wait.
  while (printed.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{ready[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char buf[256];
    const ssize_t got = ::read(ready[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the daemon ended before it was ready
    printed.append(buf, static_cast<size_t>(got));
  }
  ::close(ready[0]);
  // Both the complete address line and the socket file are required. Otherwise the daemon's log,
  // which received its stdout and stderr, becomes the failure text.
  if (printed.find('\n') != std::string::npos && std::filesystem::is_socket(socket(), ec)) return true;
  std::ostringstream text;
  text << std::ifstream(log).rdbuf();
  failure_ = "dbus-daemon did not start: " + text.str();
  stop();
  return false;
}

void PrivateBus::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Reaps the daemon after SIGTERM, retrying only when interrupted, so the socket is removed after
  // the process has ended.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  std::error_code ec;
  std::filesystem::remove(socket(), ec);
}

}  // namespace tlw::test
