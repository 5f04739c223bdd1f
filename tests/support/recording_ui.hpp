/*
 * Implements Ui by appending each call's arguments to vectors guarded by one mutex, or by counting
 * calls in atomics, so a test on any thread can read back what the core did. The readers return
 * copies taken under the lock. clear() empties every record and resets the counters but leaves
 * exit_code as it is.
 */
#pragma once

// The windows, tray and pages (Ui) as a recorder: what the application core
// did to them, in order, for a test to look at.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "desktop/ui.hpp"

namespace tlw::test {

// Records everything the core did to the windows, tray and pages.
class RecordingUi final : public Ui {
 public:
  // emit and emit_ordered leave label empty; emit_to fills it with the window given.
  struct Event {
    std::string label;  // empty: every window
    std::string name;
    std::string payload;  // compact JSON text
  };

  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({"", std::string(event), json::compact(payload)});
  }
  void emit_to(std::string_view label, std::string_view event, const json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(label), std::string(event), json::compact(payload)});
  }
  void emit_ordered(std::string_view event, const json::Ordered& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({"", std::string(event), json::compact(payload)});
  }
  // A tick is kept twice: as its payload in ticks_, and as an events::kTick event in events_, so
  // it also shows in order among the other events.
  void emit_tick(const TickPayload& payload) override {
    std::lock_guard lock(mutex_);
    ticks_.push_back(payload);
    events_.push_back({"", std::string(events::kTick), json::compact(payload.to_json())});
  }
  // The counters are atomics and are bumped without taking the mutex.
  void show_main() override { ++main_shown; }
  void hide_main() override { ++main_hidden; }
  void show_popup(const Notice& notice) override {
    std::lock_guard lock(mutex_);
    popups_.push_back(notice);
  }
  void close_popup() override { ++popup_closed; }
  // Every tooltip text is kept, so a test sees each change, not only the last.
  void set_tray_tooltip(std::string_view text) override {
    std::lock_guard lock(mutex_);
    tooltips_.emplace_back(text);
  }
  void exit(int code) override { exit_code = code; }
  void restart() override { ++restarts; }

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Events of one name, in order.
  std::vector<Event> events(std::string_view name) const {
    // Copies all events under the lock, then filters the copy without holding it.
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<TickPayload> ticks() const {
    std::lock_guard lock(mutex_);
    return ticks_;
  }
  std::vector<Notice> popups() const {
    std::lock_guard lock(mutex_);
    return popups_;
  }
  std::vector<std::string> tooltips() const {
    std::lock_guard lock(mutex_);
    return tooltips_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    ticks_.clear();
    popups_.clear();
    tooltips_.clear();
    main_shown = 0;
    main_hidden = 0;
    popup_closed = 0;
    restarts = 0;
  }

  std::atomic<int> main_shown{0};
  std::atomic<int> main_hidden{0};
  std::atomic<int> popup_closed{0};
  std::atomic<int> restarts{0};
  std::optional<int> exit_code;

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::vector<TickPayload> ticks_;
  std::vector<Notice> popups_;
  std::vector<std::string> tooltips_;
};

}  // namespace tlw::test
