/*
 * Parses a request body while refusing any object that repeats a key, then checks parsed objects
 * against lists of Field descriptions, collecting every mismatch in a Problems list instead of
 * stopping at the first. check_batch_item picks the field list for a batched kind and hands it to
 * check_object. check_object reports missing required fields and unknown keys itself, and passes
 * each present field to check_field for type, format, choice and length checks. Each problem
 * stores its path with "body" in front and a message prefixed by loc_text's rendering of that
 * path, so Problems::body yields a detail list a caller can send back whole.
 */
#include "tools/dev-service/shapes.hpp"

#include <set>

#include "base/text.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"

namespace tlw::devsvc {

// The stored loc gets "body" in front of the caller's parts, but the message prefix is built from
// the caller's parts only: for loc ["items", 0, "start_ts"] the message becomes
// "items[0].start_ts: must not be null". An empty loc leaves the message without a prefix.
void Problems::add(const json::Value& loc, std::string_view msg, std::string_view type) {
  json::Value full = json::Value::array({"body"});
  for (const auto& part : loc) full.push_back(part);
  const std::string where = loc_text(loc);
  list_.push_back({{"loc", full},
                   {"msg", where.empty() ? std::string(msg) : where + ": " + std::string(msg)},
                   {"type", type}});
}

// Problems appear in the order they were added; with none added, "detail" holds an empty array,
// since list_ starts as one.
json::Value Problems::body() const { return {{"detail", list_}}; }

// Integer parts become bracketed indexes glued to what precedes them, and string parts are joined
// with dots. Tracing ["items", 0, "start_ts"]: "items", then "items[0]", then "items[0].start_ts".
// An empty path gives an empty string.
std::string loc_text(const json::Value& loc) {
  std::string out;
  for (const auto& part : loc) {
    if (part.is_number_integer()) {
      // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) about
      // "[" + std::string.
      out += '[';
      out += std::to_string(part.get<int64_t>());
      out += ']';
    } else {
      // The dot goes only between pieces, so a path starting with a key gets no leading dot.
      if (!out.empty()) out += ".";
      out += part.get<std::string>();
    }
  }
  return out;
}

// The parser callback watches keys as they are read. Each object start pushes an empty key set,
// each end pops it, and each key goes into the innermost set, where a failed insert means a
// duplicate within that same object. Equal keys in sibling or nested objects therefore pass. Only
// the first repeated key is kept for the message.
Result<json::Value, std::string> parse_body(std::string_view text) {
  // One set of seen keys per open object.
  std::vector<std::set<std::string>> open;
  std::string repeated;
  const json::Value::parser_callback_t cb = [&](int, json::Value::parse_event_t event,
                                                json::Value& parsed) {
    switch (event) {
      case json::Value::parse_event_t::object_start: open.emplace_back(); break;
      case json::Value::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::Value::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second &&
            repeated.empty()) {
          repeated = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    // Returning true keeps every parsed value; the callback only observes.
    return true;
  };
  json::Value value;
  try {
    // The third argument lets the parser throw on malformed input, which is turned into an error
    // result just below.
    value = json::Value::parse(text, cb, true);
  } catch (const json::Value::exception& e) {
    return err("the body is not valid JSON: " + std::string(e.what()));
  }
  // A syntax error returns first, so it is reported in preference to any repeated key seen before
  // it.
  if (!repeated.empty()) return err("the body repeats the key \"" + repeated + "\"");
  return value;
}

namespace {

// Works on a copy, so the caller's loc stays unchanged for the next field.
json::Value child(const json::Value& loc, std::string_view key) {
  json::Value out = loc;
  out.push_back(key);
  return out;
}

// Null is settled before the type switch: a nullable field accepts it whatever its type, and any
// other field gets one problem. Every path below adds at most one problem and returns. For the
// string-based types, the value must be a string and valid UTF-8 before its format, choice or
// length is examined.
void check_field(const json::Value& v, const json::Value& loc, const Field& f, Problems& out) {
  if (v.is_null()) {
    if (!f.nullable) out.add(loc, "must not be null", "type_error.none");
    return;
  }
  switch (f.type) {
    case FieldType::String:
    case FieldType::Choice:
    case FieldType::Time:
    case FieldType::Uuid: {
      if (!v.is_string()) {
        out.add(loc, "must be a string", "type_error.str");
        return;
      }
      const auto& s = v.get_ref<const std::string&>();
      if (!text::is_valid_utf8(s)) {
        out.add(loc, "must be valid UTF-8", "value_error.str");
        return;
      }
      if (f.type == FieldType::Time && !time::parse_rfc3339(s)) {
        out.add(loc, "must be an RFC 3339 date-time", "value_error.datetime");
      } else if (f.type == FieldType::Uuid && !uuid::is_hyphenated(s)) {
        out.add(loc, "must be a UUID", "value_error.uuid");
      } else if (f.type == FieldType::Choice) {
        // The quoted list of allowed values is built during the search, so the message names all
        // of them. For choices {"tracker", "manual"} it reads: must be one of "tracker", "manual".
        // An empty choices list rejects every string.
        bool known = false;
        std::string allowed;
        for (auto c : f.choices) {
          known = known || s == c;
          allowed += (allowed.empty() ? "\"" : ", \"") + std::string(c) + "\"";
        }
        if (!known) out.add(loc, "must be one of " + allowed, "value_error.const");
      } else if (f.type == FieldType::String) {
        // Length is taken from text::char_count rather than the byte size. With min_len 0 the
        // lower check never fires, min_len 1 gets the shorter "must not be empty" wording, and
        // max_len 0 means no upper bound.
        const size_t n = text::char_count(s);
        if (n < f.min_len) {
          out.add(loc,
                  f.min_len == 1
                      ? "must not be empty"
                      : "must have at least " + std::to_string(f.min_len) + " characters",
                  "value_error.any_str.min_length");
        } else if (f.max_len != 0 && n > f.max_len) {
          out.add(loc, "must have at most " + std::to_string(f.max_len) + " characters",
                  "value_error.any_str.max_length");
        }
      }
      return;
    }
    case FieldType::Bool:
      if (!v.is_boolean()) out.add(loc, "must be a boolean", "type_error.bool");
      return;
    case FieldType::Count:
      // Parsed non-negative integers are unsigned; negative ones are not.
      if (!v.is_number_unsigned()) {
        out.add(loc, "must be a non-negative integer", "type_error.integer");
      }
      return;
    case FieldType::Integer:
      if (!v.is_number_integer()) out.add(loc, "must be an integer", "type_error.integer");
      return;
    case FieldType::Score:
      // The unsigned test comes first and || short-circuits, so negative or fractional numbers
      // fail before get<uint64_t> is read. For example, 100 passes and 101 fails.
      if (!v.is_number_unsigned() || v.get<uint64_t>() > 100) {
        out.add(loc, "must be an integer from 0 to 100", "value_error.number");
      }
      return;
    case FieldType::Object:
      if (!v.is_object()) out.add(loc, "must be an object", "type_error.dict");
      return;
    case FieldType::Array:
      if (!v.is_array()) {
        out.add(loc, "must be an array", "type_error.list");
      } else if (v.size() < f.min_len) {
        out.add(loc, "must have at least " + std::to_string(f.min_len) + " items",
                "value_error.list.min_items");
      } else if (f.max_len != 0 && v.size() > f.max_len) {
        out.add(loc, "must have at most " + std::to_string(f.max_len) + " items",
                "value_error.list.max_items");
      }
      return;
  }
}

}  // namespace

// A non-object gets a single problem at loc and no field checks. Otherwise each declared field is
// looked up: an absent one is reported only when required, and a present one goes to check_field
// with its name added to the path. A second pass over the object's own keys reports each key not
// named in fields, so one body can yield several problems.
void check_object(const json::Value& value, const json::Value& loc,
                  std::initializer_list<Field> fields, Problems& out) {
  if (!value.is_object()) {
    out.add(loc, "must be an object", "type_error.dict");
    return;
  }
  for (const auto& f : fields) {
    const auto it = value.find(f.name);
    if (it == value.end()) {
      if (f.required) out.add(child(loc, f.name), "field required", "value_error.missing");
      continue;
    }
    check_field(*it, child(loc, f.name), f, out);
  }
  for (const auto& [key, v] : value.items()) {
    bool known = false;
    // A linear search over the declared fields for each key of the object.
    for (const auto& f : fields) known = known || f.name == key;
    if (!known) out.add(child(loc, key), "extra fields not permitted", "value_error.extra");
  }
}

// Field initialisers fill name, type, required, nullable, choices, min_len and max_len in that
// order. So {"task_id", T::Uuid, false} is optional but still not nullable, and an explicit null
// is reported. A kind not listed here adds no problem.
void check_batch_item(std::string_view kind, const json::Value& item, const json::Value& loc,
                      Problems& out) {
  using T = FieldType;
  if (kind == "time_log") {
    check_object(item, loc,
                 {{"start_ts", T::Time},
                  {"end_ts", T::Time},
                  {"source", T::Choice, true, false, {"tracker", "manual"}},
                  {"is_billable", T::Bool},
                  {"task_id", T::Uuid, false}},
                 out);
  } else if (kind == "idle_event") {
    check_object(item, loc,
                 {{"started_at", T::Time},
                  {"ended_at", T::Time},
                  {"reason", T::Choice, true, false, {"idle", "screen_lock"}}},
                 out);
  } else if (kind == "activity_log") {
    check_object(item, loc,
                 {{"bucket_start", T::Time},
                  {"bucket_end", T::Time},
                  {"keyboard_events", T::Count},
                  {"mouse_events", T::Count},
                  {"activity_score", T::Score}},
                 out);
  } else if (kind == "app_usage") {
    // Only upper bounds are set here (200, 1000 and 2048 characters), so an empty app_name passes.
    // window_title and url may be left out but not sent as null.
    check_object(item, loc,
                 {{"app_name", T::String, true, false, {}, 0, 200},
                  {"window_title", T::String, false, false, {}, 0, 1000},
                  {"url", T::String, false, false, {}, 0, 2048},
                  {"started_at", T::Time},
                  {"ended_at", T::Time}},
                 out);
  }
}

}  // namespace tlw::devsvc
