#pragma once

// The tray icon with its menu, the tray tooltip, the main window and the
// popup that shows notices in the top-right corner of the primary monitor.
// Every function may be called from any thread; the work is done on the
// shell's main thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "core/notice.hpp"
#include "desktop/ui.hpp"
#include "shell/application.hpp"

namespace tlw::windows {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPopupLabel = "popup";
inline constexpr std::string_view kTrayId = "main";
inline constexpr int kPopupWidth = 340;
inline constexpr int kPopupHeight = 210;

struct Position {
  int x = 0;
  int y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Where the popup goes, in logical pixels: 16 px inside the right edge and
// 40 px below the top of the monitor; (16, 16) without a monitor.
Position popup_position(const std::optional<shell::MonitorGeometry>& monitor);
// The popup's window description at that position.
shell::WindowConfig popup_config(Position at);

// Builds the tray icon "main" with "Open Tallyweave", "Stop tracking" and
// "Quit"; the shell's error when it cannot.
Result<void, std::string> setup_tray();
// What a chosen tray item does ("open", "stop", "quit"; others nothing):
// each shows the main window, and the page decides what stopping and
// quitting mean (a comment, say).
void on_tray_menu(std::string_view item_id);
// Waits until the main thread applied it; nothing without the tray.
void set_tray_tooltip(std::string_view text);
void show_main();
void hide_main();
// Updates and raises the popup when it exists, else creates it. The check
// and the creation happen in one step on the main thread, so two notices
// never make two popups.
void show_popup(const Notice& notice);
void close_popup();

}  // namespace tlw::windows

namespace tlw {

// The Ui of the running agent: the shell's windows, tray and events.
class ShellUi final : public Ui {
 public:
  void emit(std::string_view event, const json::Value& payload) override;
  void emit_to(std::string_view label, std::string_view event, const json::Value& payload) override;
  void emit_ordered(std::string_view event, const json::Ordered& payload) override;
  void emit_tick(const TickPayload& payload) override;
  void show_main() override;
  void hide_main() override;
  void show_popup(const Notice& notice) override;
  void close_popup() override;
  void set_tray_tooltip(std::string_view text) override;
  void exit(int code) override;
  void restart() override;
};

}  // namespace tlw
