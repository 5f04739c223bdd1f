#include "desktop/windows.hpp"

#include <cmath>

#include "base/log.hpp"
#include "desktop/events.hpp"
#include "desktop/state.hpp"
#include "shell/dispatch.hpp"

namespace tlw::windows {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::windows";
constexpr double kEdgeInset = 16;
constexpr double kTopOffset = 16 + 24;

}  // namespace

Position popup_position(const std::optional<shell::MonitorGeometry>& monitor) {
  if (!monitor || monitor->scale <= 0) return Position{16, 16};
  const double s = monitor->scale;
  const double x = monitor->x / s + monitor->width / s - kPopupWidth - kEdgeInset;
  const double y = monitor->y / s + kTopOffset;
  return Position{static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))};
}

shell::WindowConfig popup_config(Position at) {
  shell::WindowConfig c;
  c.label = std::string(kPopupLabel);
  c.page = "index.html?popup=1";
  c.title = "Tallyweave";
  c.width = kPopupWidth;
  c.height = kPopupHeight;
  c.x = at.x;
  c.y = at.y;
  c.resizable = false;
  c.decorations = false;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.focused = true;
  return c;
}

Result<void, std::string> setup_tray() {
  shell::TrayConfig tray;
  tray.id = std::string(kTrayId);
  tray.tooltip = "Tallyweave";
  tray.menu = {{"open", "Open Tallyweave", true}, {"stop", "Stop tracking", true}, {"quit", "Quit", true}};
  tray.on_menu = [](const std::string& id) { on_tray_menu(id); };
  // No icon given: the shell uses the manifest's default window icon.
  return shell::create_tray(std::move(tray));
}

void on_tray_menu(std::string_view item_id) {
  if (item_id != "open" && item_id != "stop" && item_id != "quit") return;
  show_main();
  // The page decides what stopping and quitting mean (comment, confirmation).
  if (item_id == "stop") shell::emit_to(kMainLabel, events::kTrayStop);
  if (item_id == "quit") shell::emit_to(kMainLabel, events::kCloseRequested);
}

void set_tray_tooltip(std::string_view text) { shell::set_tray_tooltip(kTrayId, text); }

void show_main() {
  shell::unminimize_window(kMainLabel);
  shell::show_window(kMainLabel);
  shell::focus_window(kMainLabel);
}

void hide_main() { shell::hide_window(kMainLabel); }

void show_popup(const Notice& notice) {
  shell::post([notice] {
    // On the main thread the shell's queries run inline: nothing can create
    // the popup between the check and the creation.
    if (shell::window_exists(kPopupLabel)) {
      shell::emit_ordered_to(kPopupLabel, events::kPopupUpdate, notice.to_json());
      shell::show_window(kPopupLabel);
      shell::focus_window(kPopupLabel);
      return;
    }
    // A new popup asks for the current notice itself once its page runs.
    const auto monitor = shell::window_exists(kMainLabel) ? shell::primary_monitor(kMainLabel)
                                                          : std::nullopt;
    if (auto created = shell::open_window(popup_config(popup_position(monitor))); !created) {
      log::warn(kTarget, "[Popup] event=create_failed", {{"error", created.error()}});
    }
  });
}

void close_popup() { shell::close_window(kPopupLabel); }

}  // namespace tlw::windows

namespace tlw {

void ShellUi::emit(std::string_view event, const json::Value& payload) { shell::emit(event, payload); }

void ShellUi::emit_to(std::string_view label, std::string_view event, const json::Value& payload) {
  shell::emit_to(label, event, payload);
}

void ShellUi::emit_ordered(std::string_view event, const json::Ordered& payload) {
  shell::emit_ordered(event, payload);
}

void ShellUi::emit_tick(const TickPayload& payload) {
  // Hidden in the tray there is no page to show it, and the next one comes
  // within a second of a page starting to listen: spare the main thread a
  // wake-up every second all day.
  if (!shell::page_listening()) return;
  shell::emit_ordered(events::kTick, payload.to_json());
}

void ShellUi::show_main() { windows::show_main(); }
void ShellUi::hide_main() { windows::hide_main(); }
void ShellUi::show_popup(const Notice& notice) { windows::show_popup(notice); }
void ShellUi::close_popup() { windows::close_popup(); }
void ShellUi::set_tray_tooltip(std::string_view text) { windows::set_tray_tooltip(text); }
void ShellUi::exit(int code) { shell::exit(code); }

// The log lines are written out by the shell's before-restart hook (set by
// main), after the shell's own restart line and for at most a second.
void ShellUi::restart() { shell::restart(); }

}  // namespace tlw
