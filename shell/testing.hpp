#pragma once

// Hooks for tests of programs built on the shell: looking into pages and
// windows and working the tray as a user would. Callable from any thread
// (they wait for the main thread); not used by the application itself.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tlw::shell::testing {

// Runs `body` as an async function in the window's page and answers its
// result as JSON (undefined reads as null), or the exception's text.
Result<json::Value, std::string> evaluate(
    std::string_view label, std::string_view body,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Loads `html` into the window as if it came from `base_uri`: a page that is
// not the application's own.
void load_foreign_page(std::string_view label, std::string_view html, std::string_view base_uri);

// The address the window's page shows, and whether its last load finished.
std::string page_uri(std::string_view label);
bool page_loaded(std::string_view label);
// Whether the window has a web view now (it has one only while shown),
// whether its page has said it listens, and how many events wait for it.
bool has_web_view(std::string_view label);
bool page_listening(std::string_view label);
size_t held_events(std::string_view label);

struct WindowInfo {
  std::string title;
  int width = 0;  // current size, logical pixels
  int height = 0;
  int x = 0;  // current position
  int y = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = false;
  bool resizable = false;
  bool decorated = false;
  bool skip_taskbar = false;
  bool always_on_top = false;
  bool has_icon = false;
};
std::optional<WindowInfo> window_info(std::string_view label);
// Asks the window for a new size (as a user dragging its edge would).
void resize_window(std::string_view label, int width, int height);
// Asks to close the window as the window manager would (the close hook runs).
void request_close(std::string_view label);
// Minimises the window.
void minimize_window(std::string_view label);

// The text of the start-up error dialog under its heading; none while no
// such dialog is shown.
std::optional<std::string> error_dialog_text();

// Activates a tray menu item as a click would; false when there is no such item.
bool activate_tray_item(std::string_view tray_id, std::string_view item_id);
std::string tray_tooltip(std::string_view tray_id);
// "status-icon" skips the indicator libraries for trays created afterwards.
void force_tray_backend(std::string_view backend);
bool remove_tray(std::string_view tray_id);

}  // namespace tlw::shell::testing
