/*
 * Tools for the display tests. Child owns a process it spawned or adopted and ends it with SIGTERM
 * and a blocking wait when stopped or destroyed. have_program asks the shell whether a name
 * resolves. XClient is an xcb connection of the test's own to the default display, with helpers to
 * look up atoms, read root properties, create and show windows, and set the properties the sensors
 * read.
 */
#pragma once

// Small X clients and child processes for the display tests.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// posix_spawnp is passed this so the child inherits the test's environment.
extern char** environ;

namespace tlw::test {

// A child process that is ended when the value goes away.
class Child {
 public:
  // Returns none when posix_spawnp fails, for instance when the program is not on PATH. The char
  // pointers point into argv's strings and are needed only for the spawn call.
  static std::optional<Child> spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
      return std::nullopt;
    return Child(pid);
  }
  // Takes charge of a process started elsewhere.
  static Child adopt(pid_t pid) { return Child(pid); }
  // The moved-from value gets -1, so its destructor neither signals nor waits.
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&&) = delete;
  ~Child() { stop(); }

  pid_t pid() const { return pid_; }
  // Blocks until the child has exited and is reaped; clearing the pid turns later calls and the
  // destructor into no-ops.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Does not block. Once the child is reaped the pid is cleared, so stop will not signal a number
  // the system may have given to another process.
  bool exited() {
    if (pid_ <= 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    return false;
  }

 private:
  explicit Child(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

inline bool have_program(const char* name) {
  // Exit status 0 means the shell found the name as a command.
  const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A plain X client of the test's own, separate from the sensors' connection.
class XClient {
 public:
  XClient() {
    int screen = 0;
    // A null display name makes xcb use DISPLAY; screen receives the preferred screen number.
    conn_ = xcb_connect(nullptr, &screen);
    // On a failed connection screen_ stays null, so ok() is false; the destructor still
    // disconnects conn_.
    if (xcb_connection_has_error(conn_) != 0) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // Walks the setup's screen list to the preferred screen.
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    screen_ = it.data;
  }
  ~XClient() { xcb_disconnect(conn_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return screen_ != nullptr; }
  xcb_connection_t* conn() const { return conn_; }
  xcb_window_t root() const { return screen_->root; }

  // only_if_exists is 0, so the atom is created if new; a failed reply gives XCB_NONE.
  xcb_atom_t atom(const char* name) {
    auto* reply =
        xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    return a;
  }

  // A length of 1 is enough, since only the reply's type is looked at; XCB_NONE there means the
  // property is absent.
  bool has_root_property(const char* name) {
    auto* reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root(), atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
        nullptr);
    const bool present = reply != nullptr && reply->type != XCB_NONE;
    std::free(reply);
    return present;
  }

  // The request is only queued; it reaches the server with the next flush, as in
  // show_and_activate.
  xcb_window_t create_window() {
    const xcb_window_t w = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, w, root(), 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
    return w;
  }
  void set_property(xcb_window_t w, const char* name, xcb_atom_t type, uint8_t format,
                    const void* data, uint32_t count) {
    // count is in units of format: bytes for 8, 32-bit items for 32.
    xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, w, atom(name), type, format, count, data);
  }
  void set_utf8(xcb_window_t w, const char* name, const std::string& value) {
    set_property(w, name, atom("UTF8_STRING"), 8, value.data(),
                 static_cast<uint32_t>(value.size()));
  }
  void set_latin1(xcb_window_t w, const char* name, const std::string& value) {
    set_property(w, name, XCB_ATOM_STRING, 8, value.data(), static_cast<uint32_t>(value.size()));
  }
  void set_pid(xcb_window_t w, uint32_t pid) {
    set_property(w, "_NET_WM_PID", XCB_ATOM_CARDINAL, 32, &pid, 1);
  }
  // Shows the window and asks the window manager to activate it, as a pager
  // would (window managers always honour that source).
  void show_and_activate(xcb_window_t w) {
    xcb_map_window(conn_, w);
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom("_NET_ACTIVE_WINDOW");
    ev.data.data32[0] = 2;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the root window with the substructure masks so that the window manager, which
    // redirects the root's substructure, receives it.
    xcb_send_event(conn_, 0, root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_);
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(conn_, w);
    xcb_flush(conn_);
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

}  // namespace tlw::test
