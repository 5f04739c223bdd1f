#pragma once

// The desktop shell: one GTK application per process, built from a
// Manifest, whose main loop owns the main thread. It creates the manifest's
// windows, serves the embedded page under its own scheme, hands page
// invocations to one handler and offers the operations below to the rest of
// the program. Every free function here may be called from any thread;
// those that answer something wait for the main thread, the others hand
// their work over and return at once (in posting order).
//
//   shell::Application app(manifest, {.storage_dir = data_dir / "webview"});
//   app.on_prepare([&]() -> Result<void, std::string> { ...; return {}; });
//   app.on_setup([&]() -> Result<void, std::string> { ...; return {}; });
//   app.on_invoke(router);
//   return app.run(argc, argv);

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/autostart.hpp"
#include "shell/dispatch.hpp"
#include "shell/ipc.hpp"
#include "shell/manifest.hpp"

namespace tlw::shell {

// The scheme and origin the embedded page is served under: pages load from
// "tlw://localhost/index.html".
inline constexpr std::string_view kScheme = "tlw";
inline constexpr std::string_view kAppOrigin = "tlw://localhost";

struct AppOptions {
  // Where the web views keep local storage, cookies and caches; survives
  // restarts. Empty: <user data dir>/<identifier>/webview.
  std::filesystem::path storage_dir;
  // The web inspector; off in release builds.
#ifdef NDEBUG
  bool developer_tools = false;
#else
  bool developer_tools = true;
#endif
  // Claim the identifier on the session bus (single instance).
  bool single_instance = true;
  // The launch arguments of the start-at-login entry (see autostart()).
  std::vector<std::string> autostart_args;
  // GPU compositing in the web view; off, the page is drawn in software,
  // which saves tens of megabytes for a page like ours, and neither GTK nor
  // WebKit loads the GL driver (see environment.hpp).
  bool hardware_acceleration = false;
  // The shell knows no event of the application; these two lists say how it
  // delivers some of them. Events of which a page needs only the newest:
  // while a window's page is not listening, a held one gives way to the next
  // of its name.
  std::vector<std::string> latest_only_events;
  // Events that tell a lasting state rather than a moment: a window hands the
  // newest of each name it was sent to every new page of its own once that
  // page listens, as a page shown again is a new page that heard nothing.
  std::vector<std::string> replayed_events;
};

class Application {
 public:
  // The manifest must outlive the application. One application per process.
  Application(const Manifest& manifest, AppOptions options = {});
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Runs once on the main thread before anything else of the application:
  // after the single-instance claim, with the display open and no window
  // yet. What can refuse the start belongs here, before anything may wait
  // on the desktop (a keyring, say): the user hears of it at once. An error
  // ends the process as one of the setup step does.
  void on_prepare(std::function<Result<void, std::string>()> prepare);
  // Runs instead of the prepare step when the display cannot be opened,
  // after which the process ends with 1: the checks of that step that
  // neither need the display nor write anything (settings that cannot
  // work). Its error is what the console says, as the prepare step's would
  // (there is no dialog without a display); without one the console says
  // that the display cannot be opened.
  void on_check_without_display(std::function<Result<void, std::string>()> check);
  // Runs once on the main thread after the prepare step, once the
  // manifest's windows exist (not shown yet): the main loop runs right
  // after it, and the windows show then, unless it hid them. An error ends the
  // process (run() answers 1) with the text on the console and in an error
  // dialog titled with the product name; the process ends when the user
  // closes the dialog. The text should name what failed (the file, the
  // setting) and say what to do.
  void on_setup(std::function<Result<void, std::string>()> setup);
  // A later launch of the program handed over its arguments (without the
  // program name) and working directory; main thread.
  void on_second_instance(std::function<void(std::vector<std::string> args, std::string cwd)> fn);
  // The user asked to close a window (title bar, window manager). Answer true
  // to let it close, false to keep it. Main thread. Without a hook windows
  // close.
  void on_close_requested(std::function<bool(const std::string& label)> fn);
  // The one handler of page invocations (see ipc.hpp).
  void on_invoke(InvokeHandler handler);
  // The process was asked to end: SIGTERM (the session manager at logout
  // or shutdown, systemd), SIGINT or SIGHUP. Called on the main thread from
  // the main loop, never inside a signal handler, with the signal's number.
  // The hook hands its work to another thread and ends the process through
  // exit() once that is done; a second such signal meanwhile ends the
  // process at once with 128 + its number. Without a hook the first signal
  // ends the main loop with 0.
  void on_terminate(std::function<void(int signo)> fn);
  // Runs right before the process replaces itself (restart) or ends at once
  // (a second termination signal), on the thread that does so; flush logs
  // here.
  void on_before_restart(std::function<void()> fn);

  // Claims single instance, runs the main loop until exit() and answers the
  // exit code. A launch handed over to a running copy answers 0 at once.
  int run(int argc, char** argv);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Application -----------------------------------------------------------

// Ends the main loop; run() then answers `code`.
void exit(int code);
// Replaces the process by a new one of the same program (the path in
// $APPIMAGE when set, else the executable this process started from) with
// the same arguments. Works from any thread, also while the main loop is
// blocked: runs the before-restart hook, gives up the single-instance name
// and executes. Never returns; if the program cannot be executed, the
// process ends with status 1.
[[noreturn]] void restart();
// The manifest of the running application (valid once it is constructed).
const Manifest& manifest();
// The process arguments given to run(), program name first.
std::vector<std::string> arguments();
// <user data dir>/<identifier>: the per-user application data directory.
std::filesystem::path app_data_dir(const Manifest& manifest);
// Start at login for this application: an entry registered under the
// manifest's package name that starts it with AppOptions::autostart_args.
const Autostart& autostart();

// The self-updater (updater.hpp) builds on manifest().updater for its
// settings and on restart() to start the installed version.

// ---- Windows (by label) ----------------------------------------------------

// A window's page lives only while the window is shown: showing it creates
// the web view and loads the page, hiding it closes the view with its web
// process (and, once no window has a view, WebKit's network process). The
// window itself keeps its title, size and position. The manifest's windows
// are shown after the setup step, unless it hid them: an agent started
// hidden starts no web process at all.

// Opens a window with the embedded page `config.page`; fails when the label
// is taken. Waits for the main thread.
Result<void, std::string> open_window(const WindowConfig& config);
void show_window(std::string_view label);
void hide_window(std::string_view label);
void unminimize_window(std::string_view label);
// Raises the window and gives it the keyboard focus.
void focus_window(std::string_view label);
// Closes and destroys the window without asking the close hook.
void close_window(std::string_view label);
bool window_exists(std::string_view label);
bool window_visible(std::string_view label);

// A monitor in physical pixels with its scale factor (logical = physical / scale).
struct MonitorGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int scale = 1;
};
// The primary monitor of the display the window is on (the first monitor
// when the display names no primary one); none without such a window.
std::optional<MonitorGeometry> primary_monitor(std::string_view label = "main");

// ---- Events (native -> page) -------------------------------------------------

// Dispatches CustomEvent("tlw:event", {detail: {event, payload}}) on the
// page's window. Never waits; events reach each page in emitting order.
// Pages that are not the application's own get nothing. A page gets events
// once it has said that its subscriptions stand (the page's bridge sends
// "tlw:listening"); until then, also while the window is hidden and has no
// page, the window holds them and hands them over in order then, keeping of
// AppOptions::latest_only_events only the newest of each name. A page that
// starts listening first gets the newest of each AppOptions::replayed_events
// the window was ever sent, unless one of that name is among the held.
void emit(std::string_view event, const json::Value& payload = nullptr);
// Whether the page of some window listens now; any thread, never waits. An
// event that matters only to a page showing it and that comes again soon
// anyway (the second's tick) need not even be built while none does.
bool page_listening();
void emit_to(std::string_view label, std::string_view event, const json::Value& payload = nullptr);
// The same with a payload that keeps its members in field order (records the
// page reads as written).
void emit_ordered(std::string_view event, const json::Ordered& payload);
void emit_ordered_to(std::string_view label, std::string_view event, const json::Ordered& payload);

// ---- Tray -------------------------------------------------------------------

struct TrayItem {
  std::string id;
  std::string text;
  bool enabled = true;
};

struct TrayConfig {
  std::string id = "main";
  std::string tooltip;
  std::vector<TrayItem> menu;
  // Called on the main thread with the chosen item's id.
  std::function<void(const std::string& item_id)> on_menu;
  // The manifest's default icon when none is given.
  std::optional<RgbaImage> icon;
};

// Builds the tray icon: an application indicator (Ayatana, else the classic
// library, loaded at run time), else a GtkStatusIcon. Waits.
Result<void, std::string> create_tray(TrayConfig config);
// Sets the tooltip and waits until it is applied; nothing without that tray.
void set_tray_tooltip(std::string_view tray_id, std::string_view text);
// "ayatana", "appindicator", "status-icon", or empty without a tray.
std::string tray_backend(std::string_view tray_id = "main");

}  // namespace tlw::shell
