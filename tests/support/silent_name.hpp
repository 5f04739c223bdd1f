#pragma once

// A desktop service that has taken its name on a bus and answers nothing, as
// a portal that waits on its back end at login: every call to it stays
// unanswered, and its caller waits for its own timeout (D-Bus's 25 s unless
// it set another). It keeps what it was asked, and when.
//
//   test::SilentName portal(bus.address(), "org.freedesktop.portal.Desktop");
//   ASSERT_TRUE(portal.start()) << portal.failure();

#include <mutex>
#include <string>
#include <vector>

#include "base/time.hpp"

// GLib's types, without its headers in every test.
struct _GDBusConnection;

namespace tlw::test {

class SilentName {
 public:
  struct Call {
    std::string path;
    std::string interface;
    std::string member;
    // The call's first argument when it is a string ("org.freedesktop.portal.Inhibit"
    // for Properties.GetAll), else empty.
    std::string first_arg;
    UtcTime at;
  };

  SilentName(std::string bus_address, std::string name);
  ~SilentName();
  SilentName(const SilentName&) = delete;
  SilentName& operator=(const SilentName&) = delete;

  // Connects and takes the name; false (with `failure()` telling why) when
  // it cannot.
  bool start();
  const std::string& failure() const { return failure_; }

  // The calls made to it so far, in order.
  std::vector<Call> calls() const;
  // Those of one member ("GetAll").
  std::vector<Call> calls(const std::string& member) const;

 private:
  void record(Call call);

  const std::string address_;
  const std::string name_;
  _GDBusConnection* connection_ = nullptr;
  unsigned filter_ = 0;
  std::string failure_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace tlw::test
