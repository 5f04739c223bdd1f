#pragma once

// What the application core does with the desktop's visible surfaces: page
// events, the main window, the popup, the tray tooltip, and ending or
// restarting the process. The agent uses ShellUi (desktop/windows.hpp), which
// hands everything to the shell's main thread; tests record the calls.
//
// Every operation may be called from any thread and, apart from
// set_tray_tooltip, returns without waiting for the main thread, so they may
// be called with the tracking lock held (set_tray_tooltip may not).

#include <string_view>

#include "base/json.hpp"
#include "core/notice.hpp"
#include "desktop/events.hpp"

namespace tlw {

struct TickPayload;

class Ui {
 public:
  virtual ~Ui() = default;

  // A page event (named from desktop/events.hpp) to every window, or to the
  // window with that label.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;
  virtual void emit_to(std::string_view label, std::string_view event,
                       const json::Value& payload) = 0;
  // A record that keeps its members in field order, to every window.
  virtual void emit_ordered(std::string_view event, const json::Ordered& payload) = 0;
  // "tracker://tick" with the payload, to every window.
  virtual void emit_tick(const TickPayload& payload) = 0;

  // Un-minimises, shows and focuses the window "main".
  virtual void show_main() = 0;
  virtual void hide_main() = 0;
  // Shows the notice: updates the popup when it is open, else opens it.
  virtual void show_popup(const Notice& notice) = 0;
  virtual void close_popup() = 0;

  // Waits until the main thread has applied the text; never under the
  // tracking lock.
  virtual void set_tray_tooltip(std::string_view text) = 0;

  // Ends the main loop; the process exits with `code`.
  virtual void exit(int code) = 0;
  // Replaces the process by a new instance (after writing out the log).
  // Works while the main loop is blocked. The agent's never returns.
  virtual void restart() = 0;
};

}  // namespace tlw
