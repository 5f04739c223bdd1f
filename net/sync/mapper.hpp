#pragma once

// Payload mappers: what the engine produces (a closed work segment, an idle
// period, a stop comment) becomes the JSON payloads the outbox stores and the
// flusher later sends unchanged. Intervals are cut at every local midnight of
// the given zone first, so that no uploaded record spans two days. Pure: no
// clock, no input or output, no failure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "base/tz.hpp"
#include "core/tracker.hpp"

namespace tlw {

// One piece of a work interval after the midnight split.
struct TimeLogPart {
  std::optional<std::string> task_id;
  UtcTime start;
  UtcTime end;
  bool is_billable = false;
  bool from_tracker = true;  // false: entered by hand

  friend bool operator==(const TimeLogPart&, const TimeLogPart&) = default;
};

// Payload of a "time_log" item.
struct TimeLogItem {
  UtcTime start_ts;
  UtcTime end_ts;
  std::string source;  // "tracker" or "manual"
  bool is_billable = false;
  std::optional<std::string> task_id;  // only a UUID text; left out when absent

  friend bool operator==(const TimeLogItem&, const TimeLogItem&) = default;
};

// Payload of an "idle_event" item.
struct IdleEventItem {
  UtcTime started_at;
  UtcTime ended_at;
  IdleReason reason = IdleReason::Idle;

  friend bool operator==(const IdleEventItem&, const IdleEventItem&) = default;
};

// Payload of a "comment" item.
struct CommentDraft {
  std::string body;  // normalised, never empty, at most 10,000 characters
  std::optional<std::string> task_id;

  friend bool operator==(const CommentDraft&, const CommentDraft&) = default;
};

// JSON objects with the payload keys; times as RFC 3339 UTC with "Z".
json::Value to_json(const TimeLogItem& item);
json::Value to_json(const IdleEventItem& item);
json::Value to_json(const CommentDraft& draft);

namespace mapper {

// The body of a comment that has no words of its own.
inline constexpr std::string_view kDefaultComment = "System inactivity. The tracker is paused";
inline constexpr size_t kMaxCommentChars = 10'000;

// [start, end] cut at the zone's local midnights, one part per piece, each
// with the task and both flags.
std::vector<TimeLogPart> split_time_log_parts(const std::optional<std::string>& task_id,
                                              UtcTime start, UtcTime end, bool is_billable,
                                              bool from_tracker, const TimeZone& zone);

// The parts of positive length, as payloads.
std::vector<TimeLogItem> time_log_items(const std::vector<TimeLogPart>& parts);

// One idle event per piece of [start, end] cut at local midnights.
std::vector<IdleEventItem> idle_event_items(UtcTime start, UtcTime end, IdleReason reason,
                                            const TimeZone& zone);

// Unescapes, collapses white space, falls back to the default text and cuts
// to 10,000 characters; the task only when it is a UUID text.
CommentDraft comment(const std::optional<std::string>& text,
                     const std::optional<std::string>& task_id);

// Exactly the 36-character hyphenated 8-4-4-4-12 form, hex digits of either
// case; nothing is normalised.
bool is_uuid(std::string_view text);

// Every backslash directly before a double quote is dropped, left to right
// without overlaps.
std::string unescape(std::string_view text);

}  // namespace mapper
}  // namespace tlw
