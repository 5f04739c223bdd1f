#pragma once

// The shell's own state, shared by its source files. Everything in `Shell`
// belongs to the main thread; `ProcessInfo` may be read from any thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/application.hpp"
#include "shell/crash_reloads.hpp"

namespace tlw::shell::detail {

inline constexpr std::string_view kTarget = "tlw::shell";

// An event waiting for its window's page to listen.
struct HeldEvent {
  std::string event;
  std::string payload;  // JSON text
};

struct WindowRec {
  std::string label;
  WindowConfig config;
  // The window itself (title, size, position) lives as long as the record.
  GtkWidget* window = nullptr;
  // The page's view exists only while the window is shown: a window hidden in
  // the tray keeps no web process.
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // A page outside the application's origin that the shell itself was asked
  // to load (tests); the navigation guard lets exactly that address through.
  std::string allowed_foreign_uri;
  bool loaded = false;
  // The current page has said that its subscriptions stand; until then its
  // events wait in `held`.
  bool listening = false;
  bool announced_load = false;
  // Someone asked to show or hide the window since it was created; the
  // manifest's first showing then leaves it as asked.
  bool visibility_requested = false;
  bool warned_held_overflow = false;
  // Shown (and focused) once the windows may show: asked for before then.
  bool show_when_live = false;
  bool focus_when_live = false;
  // Where the window was when last hidden: GTK places a window anew each
  // time it is shown.
  std::optional<std::pair<int, int>> hidden_at;
  int64_t view_created_us = 0;  // monotonic
  std::deque<HeldEvent> held;
  // The newest payload (JSON text) of each replayed event sent to the window,
  // for every page it shows from now on.
  std::map<std::string, std::string, std::less<>> replayed;
  CrashReloads crash_reloads;
};

struct IndicatorApi;

struct TrayRec {
  std::string id;
  std::string backend;
  void* indicator = nullptr;
  GtkStatusIcon* status_icon = nullptr;
  GtkWidget* menu = nullptr;
  std::function<void(const std::string&)> on_menu;
  std::string tooltip;
  std::vector<std::pair<std::string, GtkWidget*>> items;
  const IndicatorApi* api = nullptr;

  TrayRec() = default;
  ~TrayRec();
  TrayRec(const TrayRec&) = delete;
  TrayRec& operator=(const TrayRec&) = delete;
};

struct Shell {
  const Manifest* manifest = nullptr;
  AppOptions options;
  // Exists while some window has a view: with the last view goes WebKit's
  // network process.
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  GdkPixbuf* icon = nullptr;  // the manifest's default window icon
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<TrayRec>, std::less<>> trays;

  std::function<Result<void, std::string>()> prepare;
  std::function<Result<void, std::string>()> check_without_display;
  std::function<Result<void, std::string>()> setup;
  std::function<void(std::vector<std::string>, std::string)> second_instance;
  std::function<bool(const std::string&)> close_hook;
  InvokeHandler invoke;
  std::function<void(int)> terminate_hook;

  int exit_code = 0;
  // The setup step is done: tracking and the tray run, and a termination
  // signal has something to close.
  bool set_up = false;
  // The windows may show: once the setup step is done, which may have
  // hidden them.
  bool live = false;
  // exit() was asked for: also before the main loop ran, which then does
  // not.
  bool exiting = false;
  // The prepare or setup step failed: the exit code stays 1 and the error
  // dialog, while it is up, is all that is left of the application.
  bool failed = false;
  GtkWidget* error_dialog = nullptr;
  // Termination signals received so far.
  int signals_seen = 0;
  std::string forced_tray_backend;  // tests
};

// The running shell; main thread only. Null outside an Application.
Shell* shell();
void set_shell(Shell* s);

// What restart() needs, readable from any thread.
struct ProcessInfo {
  std::mutex mutex;
  std::vector<std::string> argv;
  std::filesystem::path exe;
  std::function<void()> before_restart;
  const Manifest* manifest = nullptr;
  std::optional<Autostart> autostart;
};
ProcessInfo& process_info();

// Tray (tray.cpp).
void destroy_all_trays(Shell& s);
GdkPixbuf* pixbuf_of(const RgbaImage& image);

// Pages drawn in software need no GL in this process, yet WebKit asks EGL
// about the display whenever it starts a web process, which loads the
// system's GL driver (with a software rasteriser, a compiler library as
// well): tens of megabytes that stay after the last page has gone. This
// makes EGL find no driver here, for good; the web processes, started later
// with the environment as it was, load their own. Call before any other
// thread runs: it changes the environment for a moment.
inline constexpr const char* kEglVendorDirs = "__EGL_VENDOR_LIBRARY_DIRS";
void keep_gl_driver_out();

// Milliseconds since this process started, from /proc/self/stat.
int64_t ms_since_process_start();
// Milliseconds since a monotonic time of GLib's (microseconds).
inline int64_t ms_since(int64_t monotonic_us) {
  return (g_get_monotonic_time() - monotonic_us) / 1000;
}

}  // namespace tlw::shell::detail
