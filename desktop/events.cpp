#include "desktop/events.hpp"

#include <array>

namespace tlw::events {
namespace {

// TickPayload::to_json, UpdateInfo::to_json and Notice::to_json.
constexpr std::array<std::string_view, 5> kTickKeys = {"tracking", "task_id", "session_secs",
                                                       "today_secs", "comment_required"};
constexpr std::array<std::string_view, 2> kUpdateKeys = {"version", "notes"};
constexpr std::array<std::string_view, 3> kNoticeKeys = {"kind", "title", "body"};

// name, payload, keys, latest-only, lasting
constexpr std::array<Event, 13> kTable = {{
    {kTick, Payload::Record, kTickKeys, true, false},
    {kStopped, Payload::Text, {}, false, false},
    {kStalled, Payload::None, {}, false, false},
    {kResumed, Payload::None, {}, false, false},
    {kOutboxChanged, Payload::None, {}, true, false},
    {kPolicyChanged, Payload::None, {}, true, false},
    {kAuthLost, Payload::None, {}, false, false},
    // The newest offer is what counts, and a page shown later must still
    // see it.
    {kUpdateAvailable, Payload::Record, kUpdateKeys, true, true},
    {kWindowClose, Payload::None, {}, false, false},
    {kTrayStop, Payload::None, {}, false, false},
    {kCloseRequested, Payload::None, {}, false, false},
    {kPopupUpdate, Payload::Record, kNoticeKeys, false, false},
    // Whether tracked time can be saved is a state: the newest says all, and
    // every new page must hear it.
    {kSaveFailed, Payload::Text, {}, true, true},
}};

std::vector<std::string> names_where(bool Event::*flag) {
  std::vector<std::string> out;
  for (const Event& e : kTable) {
    if (e.*flag) out.emplace_back(e.name);
  }
  return out;
}

}  // namespace

std::span<const Event> table() { return kTable; }

const Event* find(std::string_view name) {
  for (const Event& e : kTable) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::vector<std::string> latest_only_names() { return names_where(&Event::latest_only); }
std::vector<std::string> lasting_names() { return names_where(&Event::lasting); }

}  // namespace tlw::events
