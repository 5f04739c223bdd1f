/*
 * Runs a fake logind on a private D-Bus connection in its own thread, so tests can control how
 * sessions are resolved and what their lock state reads. start() spawns run(), which connects,
 * exports one manager object plus one object per session known at that moment, takes the bus name,
 * and reports success through ready_ before running a private main loop. Test-thread setters and
 * D-Bus handlers share sessions_, self_, hang_ and asked_ under mutex_. stop() quits the loop from
 * inside it, and run() then fails any held calls and tears down the connection.
 */
#include "tests/support/fake_logind.hpp"

#include <gio/gio.h>

#include <cstdio>

namespace tlw::test {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name='org.freedesktop.login1.Manager'>
    <method name='GetSession'>
      <arg type='s' name='session_id' direction='in'/>
      <arg type='o' name='object_path' direction='out'/>
    </method>
  </interface>
  <interface name='org.freedesktop.DBus.Properties'>
    <method name='Get'>
      <arg type='s' name='interface_name' direction='in'/>
      <arg type='s' name='property_name' direction='in'/>
      <arg type='v' name='value' direction='out'/>
    </method>
    <method name='GetAll'>
      <arg type='s' name='interface_name' direction='in'/>
      <arg type='a{sv}' name='properties' direction='out'/>
    </method>
  </interface>
</node>)";

constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

}  // namespace

FakeLogind::FakeLogind(std::string bus_address) : address_(std::move(bus_address)) {}

FakeLogind::~FakeLogind() { stop(); }

std::string FakeLogind::session_path(const std::string& id) {
  // logind's escaping: letters and digits stay, except a leading digit;
  // everything else becomes _ and two hex digits.
  std::string path = "/org/freedesktop/login1/session/";
  // An empty id maps to a bare "_" after the prefix.
  if (id.empty()) return path + "_";
  // Example: "1a-b" becomes "_31a_2db", because the leading '1' is escaped and so is the '-'
  // (0x2d).
  for (size_t i = 0; i < id.size(); ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (alpha || (digit && i > 0)) {
      path += static_cast<char>(c);
    } else {
      // Three characters plus the NUL always fit, since an unsigned char prints as at most two hex
      // digits.
      char hex[4];
      std::snprintf(hex, sizeof hex, "_%02x", c);
      path += hex;
    }
  }
  return path;
}

void FakeLogind::add_session(const std::string& id, bool locked) {
  std::lock_guard lock(mutex_);
  // Re-adding an id replaces its state, which also clears ended.
  sessions_[id] = Session{locked, false};
}

void FakeLogind::set_locked(const std::string& id, bool locked) {
  std::lock_guard lock(mutex_);
  // std::map::operator[] creates an unknown id here; it will not have an object unless it existed
  // before start().
  sessions_[id].locked = locked;
}

void FakeLogind::end_session(const std::string& id) {
  std::lock_guard lock(mutex_);
  // An unknown id is created already ended.
  sessions_[id].ended = true;
}

void FakeLogind::set_self(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  self_ = std::move(id);
}

void FakeLogind::set_hang(Hang hang) {
  std::lock_guard lock(mutex_);
  hang_ = hang;
}

std::vector<std::string> FakeLogind::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

bool FakeLogind::start() {
  thread_ = std::thread([this] { run(); });
  std::unique_lock lock(mutex_);
  // Blocks until run() has published ready_, whether it succeeded or failed.
  ready_cv_.wait(lock, [&] { return ready_.has_value(); });
  return *ready_;
}

void FakeLogind::stop() {
  // Returns at once if never started or already stopped.
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Quit from inside the loop: a quit given before the thread has entered
    // g_main_loop_run would be forgotten there, and the loop would run on.
    if (loop_ != nullptr) {
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          g_main_loop_ref(loop_), [](gpointer loop) { g_main_loop_unref(static_cast<GMainLoop*>(loop)); });
      // The source is attached to the loop's own context, so the callback runs on the service
      // thread.
      g_source_attach(quit, g_main_loop_get_context(loop_));
      g_source_unref(quit);
    }
  }
  thread_.join();
}

void FakeLogind::run() {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  const auto flags =
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* conn =
      g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  std::vector<guint> objects;
  bool ok = conn != nullptr && node != nullptr;
  if (ok) {
    // Only method calls are routed; the Properties interface is implemented as ordinary methods in
    // handle().
    static const GDBusInterfaceVTable kVTable{&FakeLogind::on_call, nullptr, nullptr, {}};
    std::vector<std::string> paths{"/org/freedesktop/login1"};
    {
      std::lock_guard lock(mutex_);
      // Paths are copied under the lock, so only sessions added before start() get objects.
      for (const auto& [id, session] : sessions_) paths.push_back(session_path(id));
    }
    for (size_t i = 0; i < paths.size(); ++i) {
      // The manager answers GetSession; each session, its properties.
      GDBusInterfaceInfo* info = node->interfaces[i == 0 ? 0 : 1];
      const guint id = g_dbus_connection_register_object(conn, paths[i].c_str(), info, &kVTable,
                                                         this, nullptr, nullptr);
      // One failed registration makes start() fail, but the ids that did register are still kept
      // for unregistering.
      ok = ok && id != 0;
      if (id != 0) objects.push_back(id);
    }
    GVariant* owned = g_dbus_connection_call_sync(
        conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    guint32 result = 0;
    if (owned != nullptr) {
      g_variant_get(owned, "(u)", &result);
      g_variant_unref(owned);
    }
    ok = ok && result == 1;
  }
  // The loop is created even on failure, so the publish and teardown below follow one path.
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  {
    std::lock_guard lock(mutex_);
    // loop_ is published before ready_ so that stop(), which can only follow start(), always finds
    // it.
    loop_ = loop;
    ready_ = ok;
  }
  ready_cv_.notify_all();
  if (ok) g_main_loop_run(loop);
  {
    std::lock_guard lock(mutex_);
    // Cleared under the lock so stop() cannot attach a source to a loop being released.
    loop_ = nullptr;
  }
  g_main_loop_unref(loop);
  // Held calls get an error reply so callers are not left waiting on a closed connection; replying
  // consumes each invocation.
  for (GDBusMethodInvocation* held : held_) {
    g_dbus_method_invocation_return_dbus_error(held, "org.freedesktop.DBus.Error.NoReply",
                                               "the stand-in stopped");
  }
  held_.clear();
  if (conn != nullptr) {
    for (guint id : objects) g_dbus_connection_unregister_object(conn, id);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
  }
  if (node != nullptr) g_dbus_node_info_unref(node);
  // Dispatches what is still pending on the private context so its callbacks and cleanup run
  // before the context is released.
  while (g_main_context_iteration(context, FALSE)) {
  }
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void FakeLogind::on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                         const gchar* method, GVariant* parameters,
                         GDBusMethodInvocation* invocation, gpointer self) {
  // self is the `this` passed at registration.
  static_cast<FakeLogind*>(self)->handle(path, method, parameters, invocation);
}

void FakeLogind::handle(const std::string& path, const std::string& method, GVariant* parameters,
                        GDBusMethodInvocation* invocation) {
  std::unique_lock lock(mutex_);
  if (method == "GetSession") {
    const gchar* name = nullptr;
    g_variant_get(parameters, "(&s)", &name);
    // The name is recorded before any hang, so a test can see that a held call arrived.
    asked_.emplace_back(name);
    if (hang_ == Hang::GetSession) {
      // Returning releases the lock; the invocation is answered only when run() ends.
      held_.push_back(invocation);
      return;
    }
    std::optional<std::string> id(name);
    // Example: with set_self("c2"), GetSession("self") looks up "c2"; with self_ unset, id becomes
    // empty and the NoSessionForPID error follows.
    if (*id == "self" || id->empty()) id = self_;
    const auto it = id ? sessions_.find(*id) : sessions_.end();
    if (!id) {
      // The lock is dropped before each reply, so no D-Bus send happens while holding mutex_.
      lock.unlock();
      g_dbus_method_invocation_return_dbus_error(invocation,
                                                 "org.freedesktop.login1.NoSessionForPID",
                                                 "Caller does not belong to any known session");
      return;
    }
    if (it == sessions_.end() || it->second.ended) {
      lock.unlock();
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.login1.NoSuchSession",
                                                 "No such session");
      return;
    }
    lock.unlock();
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(o)", session_path(*id).c_str()));
    return;
  }

  // The session's properties.
  if (hang_ == Hang::Properties) {
    held_.push_back(invocation);
    return;
  }
  const Session* session = nullptr;
  std::string id;
  for (const auto& [sid, s] : sessions_) {
    // Objects exist only for ids present at start(); a later id never matches a path that can
    // receive calls.
    if (session_path(sid) == path) {
      session = &s;
      id = sid;
    }
  }
  if (session == nullptr || session->ended) {
    lock.unlock();
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownObject", "Unknown object");
    return;
  }
  // Copied before unlocking, since a setter may change the entry afterwards.
  const bool locked = session->locked;
  lock.unlock();
  const gchar* interface = nullptr;
  if (method == "Get") {
    const gchar* property = nullptr;
    g_variant_get(parameters, "(&s&s)", &interface, &property);
    // Get answers only LockedHint and Id on the session interface; everything else gets the
    // matching D-Bus error.
    if (std::string(interface) != kSessionInterface) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownInterface", "Unknown interface");
    } else if (std::string(property) == "LockedHint") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(v)", g_variant_new_boolean(locked)));
    } else if (std::string(property) == "Id") {
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(v)", g_variant_new_string(id.c_str())));
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownProperty", "Unknown property");
    }
    return;
  }
  // GetAll, for "" (every interface, as loginctl asks) or the session's.
  g_variant_get(parameters, "(&s)", &interface);
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
  // Any other interface name yields an empty dictionary rather than an error.
  if (std::string(interface).empty() || std::string(interface) == kSessionInterface) {
    g_variant_builder_add(&all, "{sv}", "Id", g_variant_new_string(id.c_str()));
    g_variant_builder_add(&all, "{sv}", "LockedHint", g_variant_new_boolean(locked));
  }
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sv})", &all));
}

}  // namespace tlw::test
