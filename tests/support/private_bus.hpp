#pragma once

// A D-Bus daemon of our own on a socket in a fresh directory: a stand-in
// for the system or session bus, with no activatable services but those the
// test adds and a policy that lets any peer own any name, so that a test's
// stand-in service can take a well-known name such as org.freedesktop.login1.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tlw::test {

class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus() { stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // A service the bus starts, by running `command` (the Exec line of a
  // D-Bus .service file), when a caller asks for `name` while nobody owns
  // it. The bus waits up to two minutes for it to take the name, as a
  // session bus does. Takes effect at the next start().
  void add_activatable(const std::string& name, const std::string& command);
  // Starts the daemon and waits until its socket exists; false (with
  // `failure()` telling why) when dbus-daemon is missing or did not start.
  // May be called again after `stop()`: the bus comes back at the same
  // address.
  bool start();
  // Ends the daemon; its peers see their connections close.
  void stop();

  std::string address() const { return "unix:path=" + socket().string(); }
  std::filesystem::path socket() const { return dir_ / "bus"; }
  const std::string& failure() const { return failure_; }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> activatable_;  // name, command
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace tlw::test
