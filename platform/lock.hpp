#pragma once

// The screen-lock state of the user's session: systemd-logind's LockedHint,
// asked over one long-lived connection to the system bus. It gives the
// answers `loginctl show-session <session> -p LockedHint --value` gives,
// without starting a process every second.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "core/interfaces.hpp"

namespace tlw::platform::lock {

// A hung logind or bus must not stall the tick that asks once a second.
inline constexpr Duration kTimeout = std::chrono::seconds(2);
// After a failed attempt to reach the bus, no new attempt before this.
inline constexpr Duration kRetryPause = std::chrono::seconds(5);

// XDG_SESSION_ID when set (even empty), else "self" (also when the value is
// not valid UTF-8). logind resolves "self" (and "") to the caller's session.
std::string session_argument();

class Reader {
 public:
  struct Options {
    // The bus to ask; unset: the system bus (DBUS_SYSTEM_BUS_ADDRESS, else
    // the standard socket), looked up at each connection attempt.
    std::optional<std::string> address;
    Duration timeout = kTimeout;
    Duration retry_pause = kRetryPause;
  };

  Reader();
  explicit Reader(Options options);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Locked or Unlocked from the session's LockedHint; Unknown when there is
  // no bus, no logind, no such session, or no answer within the timeout.
  // Safe to call from any thread.
  LockState state();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide reader's answer.
LockState state();

}  // namespace tlw::platform::lock
