// The screenshot portal path, against a stand-in portal on a private
// session bus: the request and its answer, the file hand-over and removal,
// a cancelled or unanswered request, and answers from impostors.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture.hpp"
#include "platform/capture_source.hpp"
#include "tests/support/display_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::platform::capture {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::display::decode_jpeg;
using test::display::describe;
using test::display::Picture;

// A session bus of our own with no activatable services, so that nothing
// installed on the machine (such as the real portal) can answer.
class PrivateBus {
 public:
  bool start() {
    if (!test::display::program_exists("dbus-daemon")) {
      failure_ = "dbus-daemon is not installed";
      return false;
    }
    socket_ = dir_.path() / "bus";
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)"
        << socket_.string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    const std::string log = (dir_.path() / "bus.log").string();
    if (!daemon_.start({"dbus-daemon", "--nofork", "--config-file=" + config.string()},
                       test::display::environment_with({}), log)) {
      failure_ = "cannot start dbus-daemon";
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::is_socket(socket_)) return true;
      if (!daemon_.running()) break;
      std::this_thread::sleep_for(20ms);
    }
    failure_ = "dbus-daemon did not start: " + test::display::read_file(log);
    return false;
  }
  std::string address() const { return "unix:path=" + socket_.string(); }
  const std::filesystem::path& dir() const { return dir_.path(); }
  const std::string& failure() const { return failure_; }

 private:
  test::display::ScratchDir dir_;
  test::display::Process daemon_;
  std::filesystem::path socket_;
  std::string failure_;
};

constexpr const char* kIntrospection = R"(<node>
  <interface name='org.freedesktop.portal.Screenshot'>
    <method name='Screenshot'>
      <arg type='s' name='parent_window' direction='in'/>
      <arg type='a{sv}' name='options' direction='in'/>
      <arg type='o' name='handle' direction='out'/>
    </method>
  </interface>
  <interface name='org.freedesktop.portal.Request'>
    <method name='Close'/>
  </interface>
</node>)";

// Stands in for xdg-desktop-portal: owns its name, saves a PNG of one
// colour for each request and answers on the request's path.
class FakePortal {
 public:
  enum class Mode { Answer, Cancel, Silent, ImpostorFirst };

  FakePortal(std::string address, Mode mode, std::filesystem::path dir)
      : address_(std::move(address)), mode_(mode), dir_(std::move(dir)) {}
  ~FakePortal() { stop(); }

  bool start() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_cv_.wait(lock, [&] { return ready_.has_value(); });
    return *ready_;
  }
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      if (loop_ != nullptr) g_main_loop_quit(loop_);
    }
    thread_.join();
  }

  static constexpr int kWidth = 300;
  static constexpr int kHeight = 200;
  static constexpr Picture::Rgb kColour{0x30, 0x90, 0xd0};

  // What the last request carried and left behind.
  struct Seen {
    int requests = 0;
    std::optional<bool> interactive;
    std::string handle_token;
    std::string handle;
    std::filesystem::path file;
    std::filesystem::path decoy;
    int closes = 0;
    std::string close_path;
  };
  Seen seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    const auto flags =
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    conn_ =
        g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, &error);
    impostor_ =
        g_dbus_connection_new_for_address_sync(address_.c_str(), flags, nullptr, nullptr, nullptr);
    g_clear_error(&error);
    bool ok = conn_ != nullptr && impostor_ != nullptr;
    GDBusNodeInfo* node = ok ? g_dbus_node_info_new_for_xml(kIntrospection, nullptr) : nullptr;
    guint object = 0;
    if (ok) {
      static const GDBusInterfaceVTable kVTable{&FakePortal::on_call, nullptr, nullptr, {}};
      object =
          g_dbus_connection_register_object(conn_, "/org/freedesktop/portal/desktop",
                                            node->interfaces[0], &kVTable, this, nullptr, nullptr);
      GVariant* owned = g_dbus_connection_call_sync(
          conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      guint32 result = 0;
      if (owned != nullptr) {
        g_variant_get(owned, "(u)", &result);
        g_variant_unref(owned);
      }
      ok = object != 0 && result == 1;
    }
    node_ = node;
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
      ready_ = ok;
    }
    ready_cv_.notify_all();
    if (ok) g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    for (guint id : request_objects_) g_dbus_connection_unregister_object(conn_, id);
    if (object != 0) g_dbus_connection_unregister_object(conn_, object);
    for (GDBusConnection* c : {conn_, impostor_}) {
      if (c == nullptr) continue;
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static std::filesystem::path save_png(const std::filesystem::path& path, Picture::Rgb colour) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kWidth, kHeight);
    gdk_pixbuf_fill(pixbuf, (guint32(colour.r) << 24) | (guint32(colour.g) << 16) |
                                (guint32(colour.b) << 8) | 0xffu);
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return path;
  }

  static GVariant* answer(guint32 code, const std::filesystem::path& file) {
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (!file.empty()) {
      gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      g_variant_builder_add(&results, "{sv}", "uri", g_variant_new_string(uri));
      g_free(uri);
    }
    return g_variant_new("(ua{sv})", code, &results);
  }

  static void on_call(GDBusConnection* conn, const gchar* sender, const gchar* path,
                      const gchar* interface, const gchar* method, GVariant* parameters,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    if (std::string(method) == "Close") {
      std::lock_guard lock(self->mutex_);
      ++self->seen_.closes;
      self->seen_.close_path = path;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    (void)interface;
    GVariant* options = nullptr;
    const gchar* parent = nullptr;
    g_variant_get(parameters, "(&s@a{sv})", &parent, &options);
    gboolean interactive = TRUE;
    const bool has_interactive = g_variant_lookup(options, "interactive", "b", &interactive);
    const gchar* token = "";
    g_variant_lookup(options, "handle_token", "&s", &token);
    std::string sender_part = sender + 1;
    for (char& c : sender_part) c = c == '.' ? '_' : c;
    const std::string handle =
        "/org/freedesktop/portal/desktop/request/" + sender_part + "/" + token;

    Seen seen;
    {
      std::lock_guard lock(self->mutex_);
      seen = self->seen_;
    }
    ++seen.requests;
    if (has_interactive) seen.interactive = interactive != FALSE;
    seen.handle_token = token;
    seen.handle = handle;
    g_variant_unref(options);

    // Recorded before anything is sent: the caller may look as soon as it
    // has its answer.
    if (self->mode_ == Mode::ImpostorFirst)
      seen.decoy = save_png(self->dir_ / "decoy.png", {0xff, 0x00, 0xff});
    if (self->mode_ == Mode::Answer || self->mode_ == Mode::ImpostorFirst) {
      seen.file =
          save_png(self->dir_ / ("Screenshot-" + std::to_string(seen.requests) + ".png"), kColour);
    }
    {
      std::lock_guard lock(self->mutex_);
      self->seen_ = seen;
    }

    if (self->mode_ == Mode::Silent) {
      static const GDBusInterfaceVTable kVTable{&FakePortal::on_call, nullptr, nullptr, {}};
      self->request_objects_.push_back(g_dbus_connection_register_object(
          conn, handle.c_str(), self->node_->interfaces[1], &kVTable, self, nullptr, nullptr));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));

    if (self->mode_ == Mode::ImpostorFirst) {
      // Another peer on the bus answers first, naming a file of its own.
      g_dbus_connection_emit_signal(self->impostor_, sender, handle.c_str(),
                                    "org.freedesktop.portal.Request", "Response",
                                    answer(0, seen.decoy), nullptr);
      g_dbus_connection_flush_sync(self->impostor_, nullptr, nullptr);
    }
    if (!seen.file.empty()) {
      g_dbus_connection_emit_signal(conn, sender, handle.c_str(), "org.freedesktop.portal.Request",
                                    "Response", answer(0, seen.file), nullptr);
    } else if (self->mode_ == Mode::Cancel) {
      g_dbus_connection_emit_signal(conn, sender, handle.c_str(), "org.freedesktop.portal.Request",
                                    "Response", answer(1, {}), nullptr);
    }
  }

  std::string address_;
  Mode mode_;
  std::filesystem::path dir_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  std::optional<bool> ready_;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusConnection* impostor_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  std::vector<guint> request_objects_;
  Seen seen_;
};

class PortalCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bus_.start())
      GTEST_SKIP() << "no private session bus for the portal tests: " << bus_.failure();
  }

  void start_portal(FakePortal::Mode mode) {
    portal_ = std::make_unique<FakePortal>(bus_.address(), mode, files_.path());
    ASSERT_TRUE(portal_->start()) << "the stand-in portal could not take its name";
  }

  PrivateBus bus_;
  test::TempDir files_;
  std::unique_ptr<FakePortal> portal_;
  ScopedEnv no_wayland_{"WAYLAND_DISPLAY", nullptr};
  ScopedEnv no_x11_{"DISPLAY", nullptr};
};

TEST_F(PortalCapture, WithoutADisplayThePortalAnswersAndItsFileIsRemoved) {
  start_portal(FakePortal::Mode::Answer);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str());
  auto image = capture_all();
  ASSERT_TRUE(image.ok()) << image.error().to_string();
  EXPECT_EQ(image->width, std::uint32_t{FakePortal::kWidth});
  EXPECT_EQ(image->height, std::uint32_t{FakePortal::kHeight});
  auto picture = decode_jpeg(image->jpeg);
  ASSERT_TRUE(picture.has_value());
  EXPECT_COLOUR(*picture, 150, 100, FakePortal::kColour);
  EXPECT_COLOUR(*picture, 299, 199, FakePortal::kColour);

  const auto seen = portal_->seen();
  EXPECT_EQ(seen.requests, 1);
  EXPECT_EQ(seen.interactive, std::optional<bool>(false));
  EXPECT_FALSE(seen.handle_token.empty());
  EXPECT_FALSE(std::filesystem::exists(seen.file)) << "the portal's file must not stay behind";
}

TEST_F(PortalCapture, InAWaylandSessionWithoutScreencopyThePortalComesBeforeXWayland) {
  test::display::Xvfb x11;
  if (!x11.start(64, 64)) GTEST_SKIP() << "no X server for this test: " << x11.failure();
  ASSERT_EQ(x11.client({"xsetroot", "-solid", "#ff0000"}), 0);
  start_portal(FakePortal::Mode::Answer);
  // The bus found the way GLib does without an address: in the runtime dir.
  ScopedEnv no_address("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", bus_.dir().c_str());
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-tlw-absent");
  ScopedEnv display("DISPLAY", x11.display().c_str());
  auto image = capture_all();
  ASSERT_TRUE(image.ok()) << image.error().to_string();
  EXPECT_EQ(image->width, std::uint32_t{FakePortal::kWidth});
  EXPECT_EQ(portal_->seen().requests, 1);
}

TEST_F(PortalCapture, AnswerFromAnotherPeerIsIgnored) {
  start_portal(FakePortal::Mode::ImpostorFirst);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str());
  auto source = open_portal();
  ASSERT_TRUE(source.ok()) << source.error();
  auto image = capture_from(**source);
  ASSERT_TRUE(image.ok()) << image.error().to_string();
  auto picture = decode_jpeg(image->jpeg);
  ASSERT_TRUE(picture.has_value());
  EXPECT_COLOUR(*picture, 150, 100, FakePortal::kColour);
  const auto seen = portal_->seen();
  EXPECT_TRUE(std::filesystem::exists(seen.decoy))
      << "a file named by an impostor must not be touched";
  EXPECT_FALSE(std::filesystem::exists(seen.file));
}

TEST_F(PortalCapture, CancelledRequestIsACaptureError) {
  start_portal(FakePortal::Mode::Cancel);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str());
  auto image = capture_all();
  ASSERT_FALSE(image.ok());
  EXPECT_EQ(image.error().to_string(), "capture failed: every monitor failed");
  auto source = open_portal();
  ASSERT_TRUE(source.ok()) << source.error();
  auto direct = (*source)->grab(Monitor{});
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "the screenshot was cancelled");
}

TEST_F(PortalCapture, UnansweredRequestTimesOutAndIsWithdrawn) {
  start_portal(FakePortal::Mode::Silent);
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str());
  auto source = open_portal(300ms);
  ASSERT_TRUE(source.ok()) << source.error();
  auto frame = (*source)->grab(Monitor{});
  ASSERT_FALSE(frame.ok());
  EXPECT_EQ(frame.error(), "the screenshot portal did not answer in time");
  // The withdrawal is sent without waiting for its answer.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (portal_->seen().closes == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(portal_->seen().closes, 1);
  EXPECT_EQ(portal_->seen().close_path, portal_->seen().handle);
}

TEST_F(PortalCapture, BusWithoutPortalIsNotAvailable) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str());
  auto source = open_portal();
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error(), "the desktop portal is not available");
}

}  // namespace
}  // namespace tlw::platform::capture
