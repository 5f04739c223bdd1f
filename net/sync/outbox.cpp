/*
 * Maps each outbox kind to its name, its endpoint, its batching rule and its per-pass read limit,
 * and reads optional RFC 3339 text.
 */
#include "net/sync/outbox.hpp"

namespace tlw::outbox {
namespace {

// Both tables are indexed by the enum's number, so their order must follow OutboxKind from TimeLog
// = 0 to Screenshot = 5.
constexpr std::array<std::string_view, 6> kNames = {
    "time_log", "idle_event", "activity_log", "app_usage", "comment", "screenshot"};

constexpr std::array<std::string_view, 6> kEndpoints = {
    "tracker/time-logs", "tracker/idle-events", "tracker/activity-logs",
    "tracker/app-usage", "tracker/comments",    "tracker/screenshots"};

}  // namespace

std::string_view kind_name(OutboxKind kind) { return kNames[static_cast<size_t>(kind)]; }

std::string_view endpoint(OutboxKind kind) { return kEndpoints[static_cast<size_t>(kind)]; }

bool is_batched(OutboxKind kind) {
  return kind != OutboxKind::Comment && kind != OutboxKind::Screenshot;
}

int64_t pass_limit(OutboxKind kind) {
  switch (kind) {
    case OutboxKind::Comment:
      return 500;
    case OutboxKind::Screenshot:
      return 30;
    default:
      return 4000;
  }
}

std::optional<UtcTime> parse_ts(const std::optional<std::string>& text) {
  // Absent text gives none without any parsing.
  if (!text) return std::nullopt;
  return time::parse_rfc3339(*text);
}

}  // namespace tlw::outbox
