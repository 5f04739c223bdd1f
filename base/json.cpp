/*
 * Wraps nlohmann::json with readers that never throw and with one strict parser. The lenient
 * functions turn every mismatch into an absent result. parse_strict lets the library throw and
 * returns its message. A parse callback also records the top-level keys, because the library keeps
 * only the last value of a repeated key. Callers can then use occurrences() to refuse repeats. The
 * three text builders give record readers uniform error messages.
 */
#include "base/json.hpp"

#include <algorithm>

namespace tlw::json {

std::string compact(const Value& v) {
  // An indent of -1 gives single-line output, and `replace` substitutes invalid UTF-8 instead of
  // throwing.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact(const Ordered& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pretty(const Ordered& v) {
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Value> parse(std::string_view text) {
  // With exceptions off, a failed parse yields a discarded value instead of throwing.
  Value v = Value::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

const Value* get(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> get_string(const Value& obj, std::string_view key) {
  const Value* v = get(obj, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> get_bool(const Value& obj, std::string_view key) {
  const Value* v = get(obj, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> get_i64(const Value& obj, std::string_view key) {
  const Value* v = get(obj, key);
  if (v == nullptr) return std::nullopt;
  // A parsed non-negative integer is stored unsigned, and is_number_integer is also true for it,
  // so this branch must come first. 2^63 reads as absent instead of wrapping negative.
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<uint64_t> get_u64(const Value& obj, std::string_view key) {
  const Value* v = get(obj, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    // A negative value such as -1 reads as absent instead of becoming a huge unsigned number.
    const auto i = v->get<int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

const Value* get_array(const Value& obj, std::string_view key) {
  const Value* v = get(obj, key);
  return v != nullptr && v->is_array() ? v : nullptr;
}

const Value* get_object(const Value& obj, std::string_view key) {
  const Value* v = get(obj, key);
  return v != nullptr && v->is_object() ? v : nullptr;
}

size_t StrictDoc::occurrences(std::initializer_list<std::string_view> names) const {
  // Counts keys, not names: keys "a","b","a" with names {"a","alias"} give 2.
  return static_cast<size_t>(std::count_if(top_keys.begin(), top_keys.end(), [&](const std::string& k) {
    return std::find(names.begin(), names.end(), k) != names.end();
  }));
}

Result<StrictDoc, std::string> parse_strict(std::string_view text) {
  StrictDoc doc;
  bool top_is_object = false;
  // Depth 0 is the document itself, so keys of the top-level object arrive at depth 1, and deeper
  // keys are ignored. Returning true keeps every value.
  const Value::parser_callback_t cb = [&](int depth, Value::parse_event_t event, Value& parsed) {
    if (depth == 0 && event == Value::parse_event_t::object_start) top_is_object = true;
    if (top_is_object && depth == 1 && event == Value::parse_event_t::key) {
      doc.top_keys.push_back(parsed.get<std::string>());
    }
    return true;
  };
  try {
    doc.value = Value::parse(text, cb, true);
  } catch (const Value::exception& e) {
    // The library's text names the byte offset and what it expected. Not
    // only parse_error: a number beyond the double range is reported as
    // out_of_range.
    return err(std::string(e.what()));
  }
  return doc;
}

std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

std::string wrong_type(std::string_view name, std::string_view expected) {
  return "invalid type for field `" + std::string(name) + "`: expected " + std::string(expected);
}

}  // namespace tlw::json
