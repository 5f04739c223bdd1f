#pragma once

// A stand-in for systemd-logind on a test's own bus: it owns
// org.freedesktop.login1, resolves session names with the manager's
// GetSession (including "self" and "", the caller's session) and answers the
// sessions' properties (Get, and GetAll as loginctl asks for them). It can be
// told to leave calls unanswered, to test the caller's deadline.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// GLib's types, without its headers in every test.
struct _GDBusConnection;
struct _GDBusMethodInvocation;
struct _GMainLoop;
struct _GVariant;

namespace tlw::test {

class FakeLogind {
 public:
  enum class Hang { None, GetSession, Properties };

  explicit FakeLogind(std::string bus_address);
  ~FakeLogind();
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Sessions are added before `start()`; their state may change later.
  void add_session(const std::string& id, bool locked);
  // Connects, exports the sessions and takes the name; false when it cannot.
  bool start();
  // Answers whatever it held back, then leaves the bus.
  void stop();

  void set_locked(const std::string& id, bool locked);
  // A session that has ended: GetSession no longer knows it, and its object
  // answers nothing but errors.
  void end_session(const std::string& id);
  // What "self" and "" resolve to; unset: the caller has no session.
  void set_self(std::optional<std::string> id);
  void set_hang(Hang hang);

  // The names GetSession was asked for, in order.
  std::vector<std::string> asked() const;
  // The object path logind gives a session id.
  static std::string session_path(const std::string& id);

 private:
  struct Session {
    bool locked = false;
    bool ended = false;
  };

  void run();
  static void on_call(_GDBusConnection* conn, const char* sender, const char* path,
                      const char* interface, const char* method, _GVariant* parameters,
                      _GDBusMethodInvocation* invocation, void* self);
  void handle(const std::string& path, const std::string& method, _GVariant* parameters,
              _GDBusMethodInvocation* invocation);

  const std::string address_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable ready_cv_;
  std::optional<bool> ready_;
  _GMainLoop* loop_ = nullptr;
  std::map<std::string, Session> sessions_;  // by id
  std::optional<std::string> self_;
  Hang hang_ = Hang::None;
  std::vector<std::string> asked_;
  std::vector<_GDBusMethodInvocation*> held_;  // service thread only
};

}  // namespace tlw::test
