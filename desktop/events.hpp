#pragma once

// The events the agent sends to its page, one table: each name with what its
// payload is and how the shell delivers it. Code that emits or looks for an
// event names it by its constant here, never by a literal; the page has the
// same table (ui/src/events.ts), and a test holds the two together
// (tests/page).
//
// Delivery: a latest-only event matters only in its newest form, so a
// window whose page does not listen yet keeps only the newest of its name;
// a lasting event tells a state rather than a moment, so each new page of a
// window that was once sent it gets the newest again.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tlw::events {

// Every second while a page listens: a TickPayload.
inline constexpr std::string_view kTick = "tracker://tick";
// A session ended: the stop cause's wire name.
inline constexpr std::string_view kStopped = "tracker://stopped";
// The tick stopped coming / came again (the watchdog): nothing.
inline constexpr std::string_view kStalled = "tracker://stalled";
inline constexpr std::string_view kResumed = "tracker://resumed";
// What waits to be sent changed: nothing.
inline constexpr std::string_view kOutboxChanged = "outbox://changed";
// The organisation's desktop policy changed: nothing.
inline constexpr std::string_view kPolicyChanged = "policy://changed";
// The sign-in is gone (refused by the server): nothing.
inline constexpr std::string_view kAuthLost = "auth://lost";
// An update is on offer: an UpdateInfo.
inline constexpr std::string_view kUpdateAvailable = "update://available";
// The user asked to close the main window; its page decides: nothing.
inline constexpr std::string_view kWindowClose = "app://window-close";
// The tray's "Stop tracking" and "Quit", for the main window's page to
// carry out: nothing.
inline constexpr std::string_view kTrayStop = "tray://stop";
inline constexpr std::string_view kCloseRequested = "app://close-requested";
// The popup's notice changed: a Notice.
inline constexpr std::string_view kPopupUpdate = "popup://update";
// Tracked time cannot be saved: why, in words for the user (a Text), and
// null once it can be saved again.
inline constexpr std::string_view kSaveFailed = "store://save-failed";

// What an event carries, as the page receives it.
enum class Payload {
  None,    // JSON null
  Text,    // a JSON string
  Record,  // a JSON object with `keys`, in that order
};

struct Event {
  std::string_view name;
  Payload payload = Payload::None;
  // Record only: the members as the payload's to_json writes them.
  std::span<const std::string_view> keys;
  bool latest_only = false;
  bool lasting = false;
};

// The thirteen events, in the order above.
std::span<const Event> table();
// The entry of that name, or null.
const Event* find(std::string_view name);

// The names the shell is told about (shell::AppOptions).
std::vector<std::string> latest_only_names();
std::vector<std::string> lasting_names();

}  // namespace tlw::events
