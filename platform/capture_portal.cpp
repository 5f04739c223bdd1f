// The desktop screenshot portal (xdg-desktop-portal) over the session bus:
// the last resort where no display system can be read directly. The portal
// saves one picture of the whole desktop to a file and names it in its
// answer; the file is read and removed at once so that no copy of the
// screen stays behind.

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/capture_source.hpp"

namespace tlw::platform::capture {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenshotInterface = "org.freedesktop.portal.Screenshot";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// Far beyond any real screenshot file; refuses to read something absurd.
constexpr off_t kMaxFileBytes = off_t{1} << 30;

std::string take_message(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// The session bus address without GLib's autolaunch fallback, which would
// start a bus of its own.
std::string session_bus_address() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return {};
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string out = std::string("unix:path=") + escaped;
  g_free(escaped);
  return out;
}

GVariant* call_bus(GDBusConnection* conn, const char* method, GVariant* args,
                   const char* reply_type, int timeout_ms, std::string* error_text) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (reply == nullptr && error_text != nullptr) *error_text = take_message(error);
  if (reply == nullptr && error_text == nullptr) g_clear_error(&error);
  return reply;
}

bool portal_reachable(GDBusConnection* conn, int timeout_ms) {
  if (GVariant* owned = call_bus(conn, "NameHasOwner", g_variant_new("(s)", kPortalName), "(b)",
                                 timeout_ms, nullptr)) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    if (has) return true;
  }
  GVariant* names = call_bus(conn, "ListActivatableNames", nullptr, "(as)", timeout_ms, nullptr);
  if (names == nullptr) return false;
  bool found = false;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) found = found || std::string(name) == kPortalName;
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

struct Answer {
  std::string owner;  // the portal's unique name: the only sender believed
  bool received = false;
  guint32 code = 2;
  std::string uri;
};

void on_response(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer data) {
  auto* answer = static_cast<Answer*>(data);
  if (answer->received) return;
  if (!answer->owner.empty() && (sender == nullptr || answer->owner != sender)) return;
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer->code, &results);
  const gchar* uri = nullptr;
  if (g_variant_lookup(results, "uri", "&s", &uri) && uri != nullptr) answer->uri = uri;
  g_variant_unref(results);
  answer->received = true;
}

// Reads the portal's file and removes it, whatever its content turns out to
// be. Only a regular file is read or removed; a link is not followed.
Result<std::string, std::string> take_file(const std::string& uri) {
  if (uri.rfind("file://", 0) != 0)
    return err(std::string("the screenshot portal answered no local file"));
  GError* error = nullptr;
  gchar* raw_path = g_filename_from_uri(uri.c_str(), nullptr, &error);
  if (raw_path == nullptr) {
    g_clear_error(&error);
    return err(std::string("the screenshot portal answered an unusable file name"));
  }
  const std::string path = raw_path;
  g_free(raw_path);

  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(std::string("cannot open the screenshot portal's file"));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(std::string("the screenshot portal's file is not a regular file"));
  }
  std::string bytes;
  bool complete = st.st_size <= kMaxFileBytes;
  if (complete) {
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    complete = done == bytes.size();
  }
  ::close(fd);
  ::unlink(path.c_str());
  if (!complete) return err(std::string("cannot read the screenshot portal's file"));
  return bytes;
}

Result<Frame, std::string> decode_picture(const std::string& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written =
      gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                              &error) != FALSE;
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
  g_clear_error(&error);
  GdkPixbuf* pixbuf = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr) g_object_ref(pixbuf);
  g_object_unref(loader);
  if (pixbuf == nullptr) return err(std::string("cannot decode the screenshot portal's picture"));
  std::shared_ptr<const void> storage(pixbuf,
                                      [](const void* p) { g_object_unref(const_cast<void*>(p)); });

  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || (channels != 3 && channels != 4) ||
      width <= 0 || height <= 0 || stride < width * channels) {
    return err(std::string("unsupported picture from the screenshot portal"));
  }
  Frame frame;
  frame.width = static_cast<std::uint32_t>(width);
  frame.height = static_cast<std::uint32_t>(height);
  frame.stride = static_cast<std::size_t>(stride);
  frame.format = channels == 4 ? PixelFormat::Rgbx : PixelFormat::Rgb;
  frame.pixels = gdk_pixbuf_read_pixels(pixbuf);
  frame.storage = std::move(storage);
  return frame;
}

// Runs GDBus callbacks on a context of our own: the calling thread has no
// main loop, and the process's default context belongs to the UI thread.
class ContextScope {
 public:
  explicit ContextScope(GMainContext* context) : context_(context) {
    g_main_context_push_thread_default(context_);
  }
  ~ContextScope() { g_main_context_pop_thread_default(context_); }
  ContextScope(const ContextScope&) = delete;
  ContextScope& operator=(const ContextScope&) = delete;

 private:
  GMainContext* context_;
};

class PortalSource final : public Source {
 public:
  PortalSource(GDBusConnection* conn, std::chrono::milliseconds timeout)
      : conn_(conn),
        context_(g_main_context_new()),
        timeout_ms_(static_cast<int>(timeout.count())) {}
  ~PortalSource() override {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    g_main_context_unref(context_);
  }
  PortalSource(const PortalSource&) = delete;
  PortalSource& operator=(const PortalSource&) = delete;

  // The portal answers one picture of the whole desktop.
  Result<std::vector<Monitor>, std::string> monitors() override {
    return std::vector<Monitor>{Monitor{}};
  }

  Result<Frame, std::string> grab(const Monitor&) override {
    auto uri = request_screenshot();
    if (!uri) return err(std::move(uri).error());
    auto bytes = take_file(*uri);
    if (!bytes) return err(std::move(bytes).error());
    return decode_picture(*bytes);
  }

 private:
  Result<std::string, std::string> request_screenshot() {
    ContextScope scope(context_);
    char token[32];
    g_snprintf(token, sizeof token, "tlw_%08x%08x", g_random_int(), g_random_int());
    std::string sender = g_dbus_connection_get_unique_name(conn_) + 1;  // without ':'
    for (char& c : sender) c = c == '.' ? '_' : c;
    std::string handle = std::string(kPortalPath) + "/request/" + sender + "/" + token;

    // Subscribed before the call: the answer may come before the reply.
    Answer answer;
    guint subscription = subscribe(handle, answer);

    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token));
    g_variant_builder_add(&options, "{sv}", "interactive", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(FALSE));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        conn_, kPortalName, kPortalPath, kScreenshotInterface, "Screenshot",
        g_variant_new("(sa{sv})", "", &options), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
        timeout_ms_, nullptr, &error);
    if (reply == nullptr) {
      g_dbus_connection_signal_unsubscribe(conn_, subscription);
      return err("the screenshot portal refused the request: " + take_message(error));
    }
    const gchar* returned = nullptr;
    g_variant_get(reply, "(&o)", &returned);
    if (handle != returned) {
      // Portals older than the handle token choose their own path.
      g_dbus_connection_signal_unsubscribe(conn_, subscription);
      handle = returned;
      subscription = subscribe(handle, answer);
    }
    g_variant_unref(reply);
    if (GVariant* owner = call_bus(conn_, "GetNameOwner", g_variant_new("(s)", kPortalName), "(s)",
                                   timeout_ms_, nullptr)) {
      const gchar* name = nullptr;
      g_variant_get(owner, "(&s)", &name);
      answer.owner = name;
      g_variant_unref(owner);
    }

    bool timed_out = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(timeout_ms_));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          *static_cast<bool*>(data) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context_);
    while (!answer.received && !timed_out) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_dbus_connection_signal_unsubscribe(conn_, subscription);

    if (!answer.received) {
      // Withdraw the request so that no dialog lingers for nobody.
      g_dbus_connection_call(conn_, kPortalName, handle.c_str(), kRequestInterface, "Close",
                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr,
                             nullptr, nullptr);
      g_dbus_connection_flush_sync(conn_, nullptr, nullptr);
      return err(std::string("the screenshot portal did not answer in time"));
    }
    if (answer.code == 1) return err(std::string("the screenshot was cancelled"));
    if (answer.code != 0)
      return err("the screenshot portal failed (response " + std::to_string(answer.code) + ")");
    if (answer.uri.empty()) return err(std::string("the screenshot portal answered no file"));
    return answer.uri;
  }

  guint subscribe(const std::string& handle, Answer& answer) {
    return g_dbus_connection_signal_subscribe(conn_, kPortalName, kRequestInterface, "Response",
                                              handle.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                              on_response, &answer, nullptr);
  }

  GDBusConnection* conn_;
  GMainContext* context_;
  int timeout_ms_;
};

}  // namespace

Result<std::unique_ptr<Source>, std::string> open_portal(std::chrono::milliseconds answer_timeout) {
  const std::string address = session_bus_address();
  if (address.empty()) return err(std::string("no session bus"));
  GError* error = nullptr;
  GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (conn == nullptr) return err("cannot connect to the session bus: " + take_message(error));
  g_dbus_connection_set_exit_on_close(conn, FALSE);
  auto source = std::make_unique<PortalSource>(conn, answer_timeout);
  const auto lookup = std::min<std::chrono::milliseconds>(answer_timeout, std::chrono::seconds(10));
  if (!portal_reachable(conn, static_cast<int>(lookup.count()))) {
    return err(std::string("the desktop portal is not available"));
  }
  return std::unique_ptr<Source>(std::move(source));
}

}  // namespace tlw::platform::capture
