#include "platform/x11.hpp"

#include <poll.h>
#include <pthread.h>
#include <xcb/screensaver.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply, xcb_discard_reply

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace tlw::platform::x11 {
namespace {

constexpr auto kRetryDelay = std::chrono::seconds(2);

xcb_screen_t* screen_of(xcb_connection_t* conn, int number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; it.rem > 0; xcb_screen_next(&it), ++i) {
    if (i == number) return it.data;
  }
  return nullptr;
}

}  // namespace

Session::~Session() {
  if (ewmh_ready_) xcb_ewmh_connection_wipe(ewmh_.get());
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

Connection::Connection(std::optional<std::string> display) : display_(std::move(display)) {}

// The outcome of one connection attempt, shared with the thread that makes
// it: that thread may outlive the Connection when the server never answers.
struct Connection::Attempt {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::shared_ptr<Session> session;  // null when the attempt failed
};

std::shared_ptr<Session> Connection::open_session(const std::optional<std::string>& display) {
  std::shared_ptr<Session> session(new Session());
  int screen = 0;
  session->conn_ = xcb_connect(display ? display->c_str() : nullptr, &screen);
  // xcb_connect never answers null: a failed connection is an object in an
  // error state that still has to be disconnected (the destructor does).
  if (session->broken()) return nullptr;
  const xcb_screen_t* s = screen_of(session->conn_, screen);
  if (s == nullptr) return nullptr;
  session->screen_ = screen;
  session->root_ = s->root;

  session->ewmh_ = std::make_unique<xcb_ewmh_connection_t>();
  xcb_intern_atom_cookie_t* cookies = xcb_ewmh_init_atoms(session->conn_, session->ewmh_.get());
  session->ewmh_ready_ = xcb_ewmh_init_atoms_replies(session->ewmh_.get(), cookies, nullptr) != 0;
  // When it fails, the replies call has freed the cookies and wiped the atoms itself.
  if (!session->ewmh_ready_) return nullptr;

  const xcb_query_extension_reply_t* ext =
      xcb_get_extension_data(session->conn_, &xcb_screensaver_id);
  session->has_screensaver_ = ext != nullptr && ext->present != 0;
  return session;
}

std::shared_ptr<Connection::Attempt> Connection::start_attempt() const {
  auto attempt = std::make_shared<Attempt>();
  try {
    std::thread([attempt, display = display_] {
      ::pthread_setname_np(::pthread_self(), "tlw-x11-connect");
      auto session = open_session(display);
      {
        std::lock_guard lock(attempt->mutex);
        attempt->session = std::move(session);
        attempt->done = true;
      }
      attempt->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return attempt;
}

std::shared_ptr<const Session> Connection::acquire() {
  std::lock_guard lock(mutex_);
  if (session_ && owed_) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(session_->conn(), *owed_, &reply, &error) != 0) {
      std::free(reply);
      std::free(error);
      owed_.reset();
    } else if (!session_->broken()) {
      return nullptr;  // still stalled
    }
  }
  if (session_ && !session_->broken()) {
    // We select no events; anything queued is an error of an unchecked
    // request. Dropping it keeps a long-lived connection from growing.
    while (xcb_generic_event_t* event = xcb_poll_for_event(session_->conn())) std::free(event);
    return session_;
  }
  // Readers still holding the broken session keep it alive until they are
  // done; new callers get a fresh one.
  session_.reset();
  owed_.reset();

  std::chrono::steady_clock::duration wait = std::chrono::steady_clock::duration::zero();
  if (!attempt_) {
    if (retry_after_ && std::chrono::steady_clock::now() < *retry_after_) return nullptr;
    attempt_ = start_attempt();
    if (!attempt_) {
      retry_after_ = std::chrono::steady_clock::now() + kRetryDelay;
      return nullptr;
    }
    wait = kConnectTimeout;
  }
  const auto attempt = attempt_;
  std::shared_ptr<Session> fresh;
  {
    std::unique_lock attempt_lock(attempt->mutex);
    if (!attempt->cv.wait_for(attempt_lock, wait, [&] { return attempt->done; })) {
      return nullptr;  // still connecting
    }
    fresh = std::move(attempt->session);
  }
  attempt_.reset();
  if (!fresh) {
    retry_after_ = std::chrono::steady_clock::now() + kRetryDelay;
    return nullptr;
  }
  retry_after_.reset();
  session_ = std::move(fresh);
  return session_;
}

void* Connection::wait_reply(const Session& session, unsigned int sequence,
                             std::chrono::steady_clock::time_point deadline) {
  xcb_connection_t* conn = session.conn();
  xcb_flush(conn);
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(conn, sequence, &reply, &error) != 0) {
      std::free(error);
      return reply;
    }
    if (session.broken()) return nullptr;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // In short slices: another reader of this connection may take our answer
    // off the socket into xcb's queue while we wait for the socket.
    pollfd pfd{xcb_get_file_descriptor(conn), POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 20)));
  }
  // The server may answer later: the first such request is remembered so
  // that acquire can tell when it has; later ones are merely dropped.
  std::lock_guard lock(mutex_);
  if (!owed_ && session_.get() == &session) {
    owed_ = sequence;
  } else {
    xcb_discard_reply(conn, sequence);
  }
  return nullptr;
}

Connection& shared() {
  static Connection connection;
  return connection;
}

std::optional<uint64_t> idle_ms(Connection& connection) {
  const auto session = connection.acquire();
  if (!session || !session->has_screensaver()) return std::nullopt;
  const auto cookie = xcb_screensaver_query_info(session->conn(), session->root());
  auto* reply = static_cast<xcb_screensaver_query_info_reply_t*>(connection.wait_reply(
      *session, cookie.sequence, std::chrono::steady_clock::now() + kReplyTimeout));
  if (reply == nullptr) return std::nullopt;
  const uint64_t ms = reply->ms_since_user_input;
  std::free(reply);
  return ms;
}

}  // namespace tlw::platform::x11
