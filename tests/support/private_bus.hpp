#pragma once

// A D-Bus daemon of our own on a socket in a fresh directory: a stand-in
// for the system or session bus, with no activatable services and a policy
// that lets any peer own any name, so that a test's stand-in service can
// take a well-known name such as org.freedesktop.login1.

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace tlw::test {

class PrivateBus {
 public:
  PrivateBus() = default;
  ~PrivateBus() { stop(); }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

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
  pid_t pid_ = -1;
  std::string failure_;
};

}  // namespace tlw::test
