/*
 * Builds the outbox payloads for work intervals, idle periods and stop comments. A work interval
 * goes through split_time_log_parts and then time_log_items, and the to_json overloads render each
 * payload. A task id that is not hyphenated UUID text is dropped, but the record itself is kept.
 */
#include "net/sync/mapper.hpp"

#include "base/text.hpp"
#include "base/uuid.hpp"

namespace tlw {

json::Value to_json(const TimeLogItem& item) {
  json::Value v = json::Value::object();
  v["start_ts"] = time::rfc3339_z(item.start_ts);
  v["end_ts"] = time::rfc3339_z(item.end_ts);
  v["source"] = item.source;
  v["is_billable"] = item.is_billable;
  // When there is no task the key is left out entirely rather than written as null.
  if (item.task_id) v["task_id"] = *item.task_id;
  return v;
}

json::Value to_json(const IdleEventItem& item) {
  json::Value v = json::Value::object();
  v["started_at"] = time::rfc3339_z(item.started_at);
  v["ended_at"] = time::rfc3339_z(item.ended_at);
  v["reason"] = std::string(wire_name(item.reason));
  return v;
}

json::Value to_json(const CommentDraft& draft) {
  json::Value v = json::Value::object();
  v["body"] = draft.body;
  if (draft.task_id) v["task_id"] = *draft.task_id;
  return v;
}

namespace mapper {

std::vector<TimeLogPart> split_time_log_parts(const std::optional<std::string>& task_id,
                                              UtcTime start, UtcTime end, bool is_billable,
                                              bool from_tracker, const TimeZone& zone) {
  std::vector<TimeLogPart> parts;
  for (const TimeInterval& piece : time::split_interval_by_local_midnight(start, end, zone)) {
    // Every piece gets the same task and both flags; empty pieces are not removed here but later,
    // by time_log_items.
    parts.push_back(TimeLogPart{task_id, piece.start, piece.end, is_billable, from_tracker});
  }
  return parts;
}

std::vector<TimeLogItem> time_log_items(const std::vector<TimeLogPart>& parts) {
  std::vector<TimeLogItem> items;
  for (const TimeLogPart& p : parts) {
    // A piece whose start is equal to or after its end is skipped, so only pieces of positive
    // length become items.
    if (!(p.start < p.end)) continue;
    std::optional<std::string> task;
    // A task id that is not UUID text is dropped, but the item is still kept, without a task.
    if (p.task_id && is_uuid(*p.task_id)) task = p.task_id;
    items.push_back(TimeLogItem{p.start, p.end, p.from_tracker ? "tracker" : "manual",
                                p.is_billable, std::move(task)});
  }
  return items;
}

std::vector<IdleEventItem> idle_event_items(UtcTime start, UtcTime end, IdleReason reason,
                                            const TimeZone& zone) {
  std::vector<IdleEventItem> items;
  for (const TimeInterval& piece : time::split_interval_by_local_midnight(start, end, zone)) {
    items.push_back(IdleEventItem{piece.start, piece.end, reason});
  }
  return items;
}

CommentDraft comment(const std::optional<std::string>& text,
                     const std::optional<std::string>& task_id) {
  std::string raw = unescape(text.value_or(std::string()));
  // Comment texts come from the page or a stored setting; never let a stray
  // byte stop the stop from being recorded.
  if (!text::is_valid_utf8(raw)) raw = text::decode_lossy(raw);

  std::string body;
  bool pending_space = false;
  size_t pos = 0;
  // Runs of white space become one space, and leading and trailing runs disappear. pending_space
  // is set only once body has text, and it is emitted only before the next non-space character, so
  // "  a \t b  " gives "a b".
  while (pos < raw.size()) {
    const size_t begin = pos;
    const char32_t c = text::next_char(raw, pos);
    if (text::is_white_space(c)) {
      pending_space = !body.empty();
      continue;
    }
    if (pending_space) body.push_back(' ');
    pending_space = false;
    body.append(raw, begin, pos - begin);
  }
  // Text that is empty or all white space falls back to kDefaultComment before the cap is applied.
  if (body.empty()) body = kDefaultComment;
  // The limit counts characters, not bytes, so multi-byte text can take more than 10,000 bytes.
  if (text::char_count(body) > kMaxCommentChars) {
    body = std::string(text::cut_chars(body, kMaxCommentChars));
  }

  CommentDraft draft;
  draft.body = std::move(body);
  if (task_id && is_uuid(*task_id)) draft.task_id = task_id;
  return draft;
}

bool is_uuid(std::string_view text) { return uuid::is_hyphenated(text); }

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash before another backslash is kept as it is. So backslash, backslash, quote yields
    // backslash, quote: the second backslash pairs with the quote.
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
      out.push_back('"');
      ++i;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace mapper
}  // namespace tlw
