#pragma once

// The shell's own state, shared by its source files. Everything in `Shell`
// belongs to the main thread; `ProcessInfo` may be read from any thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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

struct WindowRec {
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* ucm = nullptr;
  // A page outside the application's origin that the shell itself was asked
  // to load (tests); the navigation guard lets exactly that address through.
  std::string allowed_foreign_uri;
  bool loaded = false;
  bool announced_load = false;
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
  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitSettings* settings = nullptr;
  GdkPixbuf* icon = nullptr;  // the manifest's default window icon
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<TrayRec>, std::less<>> trays;

  std::function<Result<void, std::string>()> setup;
  std::function<void(std::vector<std::string>, std::string)> second_instance;
  std::function<bool(const std::string&)> close_hook;
  InvokeHandler invoke;

  int exit_code = 0;
  bool activated = false;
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

// Web views (webview.cpp).
Result<void, std::string> init_web_context(Shell& s);
Result<void, std::string> create_window(Shell& s, const WindowConfig& config);
WindowRec* find_window(std::string_view label);
void destroy_all_windows(Shell& s);
void emit_now(WindowRec& w, const std::string& event, const std::string& payload_json);
bool is_app_uri(std::string_view uri);
bool shows_app_page(const WindowRec& w);
std::string app_url(std::string_view page);

// Tray (tray.cpp).
void destroy_all_trays(Shell& s);
GdkPixbuf* pixbuf_of(const RgbaImage& image);

// Milliseconds since this process started, from /proc/self/stat.
int64_t ms_since_process_start();

}  // namespace tlw::shell::detail
