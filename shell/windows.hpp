#pragma once

// The windows on the main thread: a window (title, size, position) lives as
// long as its record; its page comes and goes with its view (view.hpp).
// The any-thread operations of application.hpp reach a window through
// with_window / ask_window.

#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "shell/dispatch.hpp"
#include "shell/manifest.hpp"

namespace tlw::shell::detail {

struct Shell;
struct WindowRec;

// Builds the window; unless `defer_show`, shows it when its configuration
// says so.
Result<void, std::string> create_window(Shell& s, const WindowConfig& config,
                                        bool defer_show = false);
// Shows the window with its page, where it was when last hidden; presents
// and focuses it when asked.
void show_now(WindowRec& w, bool focus);
// Hides the window, which closes its page.
void hide_now(WindowRec& w);
WindowRec* find_window(std::string_view label);
void destroy_all_windows(Shell& s);

// Runs `fn` with the window on the main thread, later; nothing when there
// is no such window by then.
template <class Fn>
void with_window(std::string_view label, Fn fn) {
  post([label = std::string(label), fn = std::move(fn)]() mutable {
    if (WindowRec* w = find_window(label)) fn(*w);
  });
}

// Same, waiting for the answer; `fallback` without a window or a shell.
template <class T, class Fn>
T ask_window(std::string_view label, T fallback, Fn fn) {
  T result = fallback;
  invoke_sync([&] {
    if (WindowRec* w = find_window(label)) result = fn(*w);
  });
  return result;
}

}  // namespace tlw::shell::detail
