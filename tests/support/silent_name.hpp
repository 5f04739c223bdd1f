#pragma once

// A desktop service that has taken its name on a bus and answers nothing, as
// a portal that waits on its back end at login: every call to it stays
// unanswered, and its caller waits for its own timeout (D-Bus's 25 s unless
// it set another). Or, given a delay, one that answers every call that late,
// as a portal slow to get its back ends: Properties.GetAll with a `version`
// property, any other call with an error. It keeps what it was asked, and
// when, and when it answered.
//
//   test::SilentName portal(bus.address(), "org.freedesktop.portal.Desktop");
//   ASSERT_TRUE(portal.start()) << portal.failure();
//   test::SilentName slow(bus.address(), "org.freedesktop.portal.Desktop", 15s);

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"

// GLib's types, without its headers in every test.
struct _GDBusConnection;
struct _GDBusMessage;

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
    // When the answer went; none while it has not (never, when silent).
    std::optional<UtcTime> answered;
  };

  SilentName(std::string bus_address, std::string name,
             std::optional<std::chrono::milliseconds> answer_after = std::nullopt);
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
  void record(Call call, _GDBusMessage* message);
  // Sends each answer when it is due (with a delay only).
  void answer_when_due();

  const std::string address_;
  const std::string name_;
  const std::optional<std::chrono::milliseconds> answer_after_;
  _GDBusConnection* connection_ = nullptr;
  unsigned filter_ = 0;
  std::string failure_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  struct Due {
    std::chrono::steady_clock::time_point at;
    _GDBusMessage* call;
    size_t index;  // in calls_
  };
  std::deque<Due> due_;
  std::condition_variable changed_;
  bool ending_ = false;
  std::thread answerer_;
};

}  // namespace tlw::test
