#pragma once

// One X connection shared by the X11 sensors (idle time, foreground window).
// xcb rather than Xlib: Xlib's default I/O error handler ends the whole
// process when the server goes away, while xcb merely marks the connection
// broken. The connection is opened on first use and reopened on a later use
// after it broke, so a restarted X server is picked up again.

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>

#include <chrono>
#include <condition_variable>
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

// How long a reading waits for the X server's answers. A server that stops
// answering (hung, stopped, a remote display whose network went away) must
// not hold the tick that reads the sensors every second.
inline constexpr std::chrono::seconds kReplyTimeout{2};
// How long a reading waits for a new connection to be set up. Connecting
// runs on a thread of its own: one to a server that accepts the socket but
// never answers goes on there without holding any reading.
inline constexpr std::chrono::seconds kConnectTimeout{2};

class Connection {
 public:
  // display: a display name such as ":1"; none means $DISPLAY.
  explicit Connection(std::optional<std::string> display = std::nullopt);

  // The live session, connecting first when needed; null when no X server
  // can be reached. After a failed attempt the next one waits a little, so
  // a machine without a display does not try to connect every second.
  // A new connection is waited for up to kConnectTimeout; while it is still
  // being set up after that, later calls answer null at once. Also null
  // while the server still owes the answer to a request that timed out: a
  // stalled server is sent nothing more, and no reading waits for it again,
  // until it answers.
  std::shared_ptr<const Session> acquire();

  // The reply to request `sequence` of `session`, waited for until
  // `deadline`; null when the request failed or the answer did not come in
  // time. Free a reply with std::free.
  void* wait_reply(const Session& session, unsigned int sequence,
                   std::chrono::steady_clock::time_point deadline);

 private:
  struct Attempt;
  // Connects and prepares a session; null when no usable server answers.
  static std::shared_ptr<Session> open_session(const std::optional<std::string>& display);
  // Starts connecting on a thread of its own; null when no thread can start.
  std::shared_ptr<Attempt> start_attempt() const;

  std::optional<std::string> display_;
  std::mutex mutex_;
  std::shared_ptr<const Session> session_;
  std::shared_ptr<Attempt> attempt_;  // a connection being set up
  std::optional<std::chrono::steady_clock::time_point> retry_after_;
  std::optional<unsigned int> owed_;  // a request of session_ not answered in time
};

// The process-wide connection to $DISPLAY.
Connection& shared();

// Milliseconds since the last user input on the display (screen-saver
// extension); none when it cannot be told.
std::optional<uint64_t> idle_ms(Connection& connection);

}  // namespace tlw::platform::x11
