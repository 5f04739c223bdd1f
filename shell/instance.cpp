/*
 * Keeps one running copy per application identifier on the session bus. The constructor checks the
 * identifier, connects, and loops on RequestName. When this process becomes the owner, it starts a
 * private thread with its own GMainContext that exports a Forward method for later launches. When
 * the name is taken, the launch goes to the owner through Forward, and a failure other than a
 * timeout waits 200 ms and tries again. The owning Impl is recorded in g_primary under
 * g_primary_mutex, so release_instance_name can give the name up from anywhere; the guard's
 * destructor clears that pointer before releasing, and Impl's destructor stops the thread before
 * dropping the bus.
 */
#include "shell/instance.hpp"

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/result.hpp"

namespace tlw::shell {
namespace {

constexpr std::string_view kTarget = "tlw::shell::instance";
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr int kForwardTimeoutMs = 10'000;
constexpr int kReleaseTimeoutMs = 2'000;
constexpr int kClaimAttempts = 25;  // with 200 ms pauses: about 5 s

// Maps each byte outside [A-Za-z0-9_] to '_' but keeps dots, so one identifier can yield both an
// object path and an interface name; for example "my-app.x" gives "my_app.x".
std::string dbus_element(std::string_view id) {
  std::string out;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out.push_back(ok || c == '.' ? c : '_');
  }
  return out;
}

// Dots become path separators, so "org.example.App" gives "/org/example/App/Instance"; the owner
// and forwarding launches derive it the same way and therefore meet on the same path.
std::string object_path(std::string_view id) {
  // Appended, not "/" + ...: GCC 12 at -O3 reports a false -Wrestrict inside
  // operator+(const char*, std::string&&).
  std::string path = "/";
  path += dbus_element(id);
  for (char& c : path) {
    if (c == '.') c = '/';
  }
  return path + "/Instance";
}

// For example "org.example.App" gives "org.example.App.Instance", the interface Forward is
// registered under and called on.
std::string interface_name(std::string_view id) { return dbus_element(id) + ".Instance"; }

// A timeout ends the constructor's retry loop at once, because an owner that holds the name but
// gives no answer within kForwardTimeoutMs is not tried again; other errors lead to another
// attempt.
bool is_timeout(const GError* e) {
  return g_error_matches(e, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

}  // namespace

struct InstanceGuard::Impl {
  std::string name;
  std::string path;
  std::string iface;
  Callback callback;
  GDBusConnection* bus = nullptr;
  Role role = Role::Alone;
  std::string detail;
  // Set by the first release_name call, so ReleaseName goes out at most once even when release()
  // and release_instance_name() run on different threads.
  std::atomic<bool> released{false};

  // The thread that answers forwarded launches, so that a second launch is
  // answered at once even while the main loop is busy.
  std::thread thread;
  // Private context and loop of the answering thread; Forward calls are dispatched here, not on
  // the application's main context.
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  // Nonzero only while Forward is exported; the thread unregisters it after its loop ends.
  guint registration = 0;

  ~Impl() {
    if (loop != nullptr) {
      if (thread.joinable()) {
        // Quit from inside the answering loop: a quit called from here
        // before the thread has entered the loop would be forgotten, and the
        // join would wait for ever.
        GSource* quit = g_idle_source_new();
        g_source_set_callback(
            quit,
            [](gpointer l) -> gboolean {
              g_main_loop_quit(static_cast<GMainLoop*>(l));
              return G_SOURCE_REMOVE;
            },
            loop, nullptr);
        g_source_attach(quit, context);
        g_source_unref(quit);
        thread.join();
      }
      // The loop and context are unreffed only after the join, because the thread still uses them
      // until then; the bus goes last because the thread unregisters from it.
      g_main_loop_unref(loop);
    }
    if (context != nullptr) g_main_context_unref(context);
    if (bus != nullptr) g_object_unref(bus);
  }

  // RequestName: true when this process owns the name now.
  Result<bool, std::string> request_name() const {
    GError* error = nullptr;
    // The do-not-queue flag makes a taken name return at once with a code other than primary
    // owner, instead of placing this caller in the bus's waiting queue.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      std::string why = error->message;
      g_error_free(error);
      return err(why);
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    // Every reply code other than primary owner counts as not owned and leads to forwarding.
    return code == kPrimaryOwner;
  }

  // Hands the launch to the owner. An empty answer means delivered.
  std::optional<GError*> forward(const std::vector<std::string>& args,
                                 const std::string& cwd) const {
    GVariantBuilder b;
    // Arguments travel as byte strings (aay) rather than D-Bus strings, so they need not be valid
    // UTF-8; each ends at its first NUL because it is built from c_str().
    g_variant_builder_init(&b, G_VARIANT_TYPE("aay"));
    for (const auto& a : args) g_variant_builder_add_value(&b, g_variant_new_bytestring(a.c_str()));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, name.c_str(), path.c_str(), iface.c_str(), "Forward",
        g_variant_new("(aay@ay)", &b, g_variant_new_bytestring(cwd.c_str())), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kForwardTimeoutMs, nullptr, &error);
    // The caller receives ownership of this GError and must free it.
    if (reply == nullptr) return error;
    g_variant_unref(reply);
    return std::nullopt;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* impl = static_cast<Impl*>(self);
    // Only Forward is served; any other method name is answered with UnknownMethod.
    if (g_strcmp0(method, "Forward") != 0) {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
      return;
    }
    GVariantIter* iter = nullptr;
    GVariant* cwd_v = nullptr;
    g_variant_get(params, "(aay@ay)", &iter, &cwd_v);
    std::vector<std::string> args;
    GVariant* item = nullptr;
    while ((item = g_variant_iter_next_value(iter)) != nullptr) {
      args.emplace_back(g_variant_get_bytestring(item));
      g_variant_unref(item);
    }
    g_variant_iter_free(iter);
    std::string cwd = g_variant_get_bytestring(cwd_v);
    g_variant_unref(cwd_v);
    // The reply goes out before the callback runs, so the forwarding launch is let go even when
    // the callback takes long.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    log::info(kTarget, "[Shell] event=second_instance",
              {{"args", static_cast<uint64_t>(args.size())}});
    // Runs on the answering thread, not on the application's main loop.
    if (impl->callback) impl->callback(std::move(args), std::move(cwd));
  }

  Result<void, std::string> start_answering() {
    // Introspection data for the single method Forward(aay args, ay cwd), under the interface
    // derived from the identifier.
    const std::string xml =
        "<node><interface name='" + iface +
        "'><method name='Forward'><arg type='aay' name='args' direction='in'/>"
        "<arg type='ay' name='cwd' direction='in'/></method></interface></node>";
    GError* error = nullptr;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (info == nullptr) {
      std::string why = error->message;
      g_error_free(error);
      return err(why);
    }
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    // The promise makes this call wait until registration has finished on the new thread, so a
    // failure is reported here; set_value is the lambda's last use of it, and this frame is still
    // waiting in done.get() at that point.
    std::promise<std::string> registered;
    auto done = registered.get_future();
    thread = std::thread([this, info, &registered] {
      // Making the private context the thread default before registering is what makes GDBus
      // dispatch Forward calls to this thread's loop.
      g_main_context_push_thread_default(context);
      // Static, so the vtable outlives this lambda for as long as the object stays registered.
      static const GDBusInterfaceVTable vtable{&Impl::on_call, nullptr, nullptr, {}};
      GError* e = nullptr;
      registration = g_dbus_connection_register_object(bus, path.c_str(), info->interfaces[0],
                                                       &vtable, this, nullptr, &e);
      g_dbus_node_info_unref(info);
      std::string why;
      if (registration == 0) {
        why = e->message;
        g_error_free(e);
      }
      // An empty string means the registration succeeded.
      registered.set_value(why);
      if (registration != 0) {
        g_main_loop_run(loop);
        g_dbus_connection_unregister_object(bus, registration);
      }
      g_main_context_pop_thread_default(context);
    });
    const std::string why = done.get();
    if (!why.empty()) {
      // On failure the thread ends right after set_value, so the join is short, and the thread is
      // no longer joinable when ~Impl runs.
      thread.join();
      return err(why);
    }
    return {};
  }

  void release_name() {
    // With no bus there is nothing to release; the exchange lets only the first call through.
    if (bus == nullptr || released.exchange(true)) return;
    // Bounded by kReleaseTimeoutMs; errors and the reply's code are ignored.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
        kReleaseTimeoutMs, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
  }
};

namespace {

// Points at the Impl of the guard that owns the name, or is null. The mutex makes the destructor's
// clearing and release_instance_name's use exclusive, so the pointer is not followed once the
// guard has started to go away.
std::mutex g_primary_mutex;
InstanceGuard::Impl* g_primary = nullptr;

}  // namespace

InstanceGuard::InstanceGuard(const std::string& app_id, const std::vector<std::string>& args,
                             const std::string& cwd, Callback callback)
    : impl_(std::make_unique<Impl>()) {
  auto& d = *impl_;
  d.name = app_id;
  d.path = object_path(app_id);
  d.iface = interface_name(app_id);
  d.callback = std::move(callback);
  // A unique name such as ":1.42" passes g_dbus_is_name but cannot be requested, so it is refused
  // as well; the role stays Alone.
  if (g_dbus_is_name(app_id.c_str()) == FALSE || g_dbus_is_unique_name(app_id.c_str()) != FALSE) {
    d.detail = "`" + app_id + "` is not a bus name";
    return;
  }
  GError* error = nullptr;
  d.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (d.bus == nullptr) {
    d.detail = error != nullptr ? error->message : "no session bus";
    g_clear_error(&error);
    return;
  }
  // The owner may be going away (a copy that is restarting or quitting): a
  // launch that cannot be handed over tries to own the name again for a
  // few seconds before giving up.
  std::string last_error;
  // For example, an owner that is quitting makes RequestName report the name taken while Forward
  // fails because the owner has left; 200 ms later the next RequestName can make this process
  // Primary.
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    auto owned = d.request_name();
    // RequestName itself failing means the bus refused the call; the launch then runs unguarded
    // instead of retrying.
    if (!owned) {
      d.role = Role::Alone;
      d.detail = owned.error();
      return;
    }
    if (*owned) {
      // When exporting Forward fails, the name is still held and the role is still Primary; the
      // failure is only logged.
      if (auto answering = d.start_answering(); !answering) {
        log::warn(kTarget, "[Shell] event=instance_listen_failed", {{"error", answering.error()}});
      }
      d.role = Role::Primary;
      std::lock_guard lock(g_primary_mutex);
      g_primary = impl_.get();
      return;
    }
    auto failure = d.forward(args, cwd);
    if (!failure) {
      d.role = Role::Forwarded;
      return;
    }
    GError* e = *failure;
    last_error = e->message;
    const bool timed_out = is_timeout(e);
    g_error_free(e);
    // A timeout means an owner exists but does not answer; retrying could add up to 25 waits of 10
    // s each.
    if (timed_out) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Reached after a timeout or after every attempt failed; detail keeps the last Forward error.
  d.role = Role::Failed;
  d.detail = last_error;
}

InstanceGuard::~InstanceGuard() {
  {
    std::lock_guard lock(g_primary_mutex);
    // Cleared before the release, so release_instance_name cannot reach this Impl while it is
    // being destroyed.
    if (g_primary == impl_.get()) g_primary = nullptr;
  }
  // Only a Primary holds the name; release_name does nothing more if release() already ran.
  if (impl_->role == Role::Primary) impl_->release_name();
}

InstanceGuard::Role InstanceGuard::role() const { return impl_->role; }
const std::string& InstanceGuard::detail() const { return impl_->detail; }
// Sends ReleaseName whatever the role, as long as a bus is connected; the answer is ignored.
void InstanceGuard::release() { impl_->release_name(); }

void release_instance_name() {
  std::lock_guard lock(g_primary_mutex);
  if (g_primary != nullptr) g_primary->release_name();
}

}  // namespace tlw::shell
