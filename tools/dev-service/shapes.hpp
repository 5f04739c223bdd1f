#pragma once

// The request shapes the service accepts, checked as a strict server checks
// them: a JSON body with no repeated key at any depth, every required field
// present with its type, no field the endpoint does not know. Problems are
// reported in the common validation-error form,
//   422 {"detail": [{"loc": ["body", "items", 0, "start_ts"], "msg": "...", "type": "..."}]}
// whose "msg" names the field, so that a client showing only the first
// message still says what was wrong.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tlw::devsvc {

enum class FieldType {
  String,  // any JSON string within the length bounds
  Time,    // an RFC 3339 date-time string
  Bool,
  Count,    // a non-negative integer
  Integer,  // any integer
  Score,    // an integer from 0 to 100
  Uuid,     // a hyphenated UUID string
  Object,   // any JSON object
  Array,    // a JSON array within the length bounds (its items are the caller's)
  Choice,   // one of `choices`
};

struct Field {
  std::string_view name;
  FieldType type;
  bool required = true;
  bool nullable = false;
  std::initializer_list<std::string_view> choices = {};
  // Bounds on a string's characters or an array's items.
  size_t min_len = 0;
  size_t max_len = 0;  // 0: no limit
};

class Problems {
 public:
  // `loc` is a path of keys (strings) and indexes (numbers), without "body".
  void add(const json::Value& loc, std::string_view msg, std::string_view type);
  bool empty() const { return list_.empty(); }
  size_t size() const { return list_.size(); }
  // {"detail": [...]}
  json::Value body() const;

 private:
  json::Value list_ = json::Value::array();
};

// One JSON document whose objects repeat no key at any depth.
Result<json::Value, std::string> parse_body(std::string_view text);

// Checks that `value` is an object holding exactly the given fields.
void check_object(const json::Value& value, const json::Value& loc,
                  std::initializer_list<Field> fields, Problems& out);

// The fields of one item of each batched kind, by the kind's name
// ("time_log", "idle_event", "activity_log", "app_usage").
void check_batch_item(std::string_view kind, const json::Value& item, const json::Value& loc,
                      Problems& out);

// "a.b[0].c" for a location path.
std::string loc_text(const json::Value& loc);

}  // namespace tlw::devsvc
