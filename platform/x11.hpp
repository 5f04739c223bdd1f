#pragma once

// One X connection shared by the X11 sensors (idle time, foreground window).
// xcb rather than Xlib: Xlib's default I/O error handler ends the whole
// process when the server goes away, while xcb merely marks the connection
// broken. The connection is opened on first use and reopened on a later use
// after it broke, so a restarted X server is picked up again.

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tlw::platform::x11 {

// A live connection with the EWMH atoms interned once.
class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return root_; }
  int screen_number() const { return screen_; }
  xcb_ewmh_connection_t* ewmh() const { return ewmh_.get(); }
  bool has_screensaver() const { return has_screensaver_; }
  bool broken() const { return xcb_connection_has_error(conn_) != 0; }

 private:
  friend class Connection;
  Session() = default;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = XCB_NONE;
  int screen_ = 0;
  std::unique_ptr<xcb_ewmh_connection_t> ewmh_;
  bool ewmh_ready_ = false;
  bool has_screensaver_ = false;
};

class Connection {
 public:
  // display: a display name such as ":1"; none means $DISPLAY.
  explicit Connection(std::optional<std::string> display = std::nullopt);

  // The live session, connecting first when needed; null when no X server
  // can be reached. After a failed attempt the next one waits a little, so
  // a machine without a display does not try to connect every second.
  std::shared_ptr<const Session> acquire();

 private:
  std::optional<std::string> display_;
  std::mutex mutex_;
  std::shared_ptr<const Session> session_;
  std::optional<std::chrono::steady_clock::time_point> retry_after_;
};

// The process-wide connection to $DISPLAY.
Connection& shared();

// Milliseconds since the last user input on the display (screen-saver
// extension); none when it cannot be told.
std::optional<uint64_t> idle_ms(Connection& connection);

}  // namespace tlw::platform::x11
