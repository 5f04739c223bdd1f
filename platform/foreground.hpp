#pragma once

// The focused window: which application the user works in and its title.
// Read from the window manager's _NET_ACTIVE_WINDOW, the window's
// _NET_WM_PID and the process's executable in /proc. Nothing read here is
// ever logged.

#include <optional>
#include <string>
#include <string_view>

#include "core/interfaces.hpp"
#include "platform/x11.hpp"

namespace tlw::platform::foreground {

inline constexpr size_t kMaxTitleChars = 512;

// What the window system and /proc tell about the focused window, as bytes
// (not necessarily valid UTF-8).
struct WindowFacts {
  std::string title;     // empty when the window has none
  std::string exe_path;  // empty when the process cannot be told
  std::string wm_app;    // the window system's application name (WM_CLASS)
};

// The application name of an executable: its file name without the last
// extension ("viewer.bin" gives "viewer", "a.b.c" gives "a.b"; a leading dot
// is not an extension).
std::string app_name_of(std::string_view exe_path);

// The reading built from the facts: the executable's name, else the window
// system's name (none when both are blank); the title trimmed and cut to
// 512 characters (absent when empty); a browser's address through the
// address cache.
std::optional<ForegroundWindow> from_facts(const WindowFacts& facts);

// Asks the X server for the focused window; none without a display, a
// window manager that names the active window, or an active window.
std::optional<WindowFacts> query(x11::Connection& connection);

// The reading of the focused window, or none. Blocking: it waits for the X
// server and reads /proc.
std::optional<ForegroundWindow> current(x11::Connection& connection = x11::shared());

}  // namespace tlw::platform::foreground
