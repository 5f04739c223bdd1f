#pragma once

// JSON helpers. `json::Value` keeps object keys in ascending byte order, so its
// compact text is the canonical form of stored payloads and request bodies;
// `json::Ordered` keeps field order for records written directly.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tlw::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Compact text; invalid UTF-8 inside strings is replaced, never thrown on.
std::string compact(const Value& v);
std::string compact(const Ordered& v);
// Two-space indented text in field order.
std::string pretty(const Ordered& v);

// Lenient parse: none for anything that is not one JSON document.
std::optional<Value> parse(std::string_view text);

// Lenient field readers: a missing key, a non-object container or a value of
// another JSON type all read as absent.
const Value* get(const Value& obj, std::string_view key);
std::optional<std::string> get_string(const Value& obj, std::string_view key);
std::optional<bool> get_bool(const Value& obj, std::string_view key);
// Integers only (a value written with a fraction or exponent is absent).
std::optional<int64_t> get_i64(const Value& obj, std::string_view key);
std::optional<uint64_t> get_u64(const Value& obj, std::string_view key);
const Value* get_array(const Value& obj, std::string_view key);
const Value* get_object(const Value& obj, std::string_view key);

// A document read by the strict reader: the value (for a repeated key, its
// last occurrence) and the top-level object's keys in document order,
// repeats included, so that record readers can refuse repeated fields.
struct StrictDoc {
  Value value;
  std::vector<std::string> top_keys;

  // How often any of the given names (one field and its aliases) occurs at
  // the top level.
  size_t occurrences(std::initializer_list<std::string_view> names) const;
};

// One JSON document and nothing after it but white space. The error text
// says what is wrong, in the style "duplicate field `x`".
Result<StrictDoc, std::string> parse_strict(std::string_view text);

// Error texts for record readers built on parse_strict: a repeated field, a
// missing one, and one whose value is not what it must be ("invalid type for
// field `x`: expected a string"). None quotes the value.
std::string duplicate_field(std::string_view name);
std::string missing_field(std::string_view name);
std::string wrong_type(std::string_view name, std::string_view expected);

}  // namespace tlw::json
