/*
 * Reads the server's JSON records for the Microsoft sign-in and builds the exchange request.
 * `read_text_record` serves both `from_json` readers, accepting either an object or an array in
 * field order and giving back one optional string per field. `TenantInfo::to_json` writes the same
 * five keys back, and the `api` functions build the exchange body and its random secret.
 */
#include "net/sign_in.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "base/uuid.hpp"

namespace tlw {
namespace {

// Reads a record given as an object or as an array of its values in field
// order. `fields` lists the keys; the first `required` must be present.
// Each value must be a string, or (for optional fields) null.
Result<std::vector<std::optional<std::string>>, std::string> read_text_record(
    std::string_view text, std::initializer_list<std::string_view> fields, size_t required) {
  // Only valid UTF-8 is trimmed; other text goes to the strict parser as it is, and that parser
  // rejects it.
  std::string_view trimmed = text::is_valid_utf8(text) ? text::trim(text) : text;
  // Blank text reads as an empty object, so it fails as a missing first field: "" gives a missing
  // "authorization_url".
  if (trimmed.empty()) trimmed = "{}";
  auto doc = json::parse_strict(trimmed);
  if (!doc) return err(std::move(doc).error());
  std::vector<std::optional<std::string>> out(fields.size());
  const json::Value& v = doc->value;
  size_t i = 0;
  if (v.is_array()) {
    // For `TenantInfo`, an array of 4 passes and leaves "plan" absent, while 2 fails with "invalid
    // length 2, expected 3 to 5 elements".
    if (v.size() < required || v.size() > fields.size()) {
      return err("invalid length " + std::to_string(v.size()) + ", expected " +
                 std::to_string(required) + " to " + std::to_string(fields.size()) + " elements");
    }
    for (std::string_view f : fields) {
      if (i >= v.size()) break;
      const json::Value& e = v[i];
      if (e.is_string()) {
        out[i] = e.get<std::string>();
      } else if (!(e.is_null() && i >= required)) {
        return err(json::wrong_type(f, i >= required ? "a string or null" : "a string"));
      }
      ++i;
    }
    return out;
  }
  if (!v.is_object()) return err(std::string("invalid type: expected an object"));
  for (std::string_view f : fields) {
    // A key given twice is refused instead of letting one occurrence win silently.
    if (doc->occurrences({f}) > 1) return err(json::duplicate_field(f));
    const json::Value* e = json::get(v, f);
    // A missing required field reports "missing", but a null required field falls through to the
    // type error below.
    if (e == nullptr || (e->is_null() && i >= required)) {
      if (i < required) return err(json::missing_field(f));
    } else if (e->is_string()) {
      out[i] = e->get<std::string>();
    } else {
      return err(json::wrong_type(f, i >= required ? "a string or null" : "a string"));
    }
    ++i;
  }
  return out;
}

}  // namespace

Result<MicrosoftStartResponse, std::string> MicrosoftStartResponse::from_json(
    std::string_view text) {
  auto r = read_text_record(text, {"authorization_url"}, 1);
  if (!r) return err(std::move(r).error());
  // Element 0 is present, because one required field means a successful read has filled it.
  return MicrosoftStartResponse{std::move(*(*r)[0])};
}

Result<TenantInfo, std::string> TenantInfo::from_json(std::string_view text) {
  auto r = read_text_record(text, {"id", "name", "slug", "status", "plan"}, 3);
  if (!r) return err(std::move(r).error());
  auto& v = *r;
  // The first three are present because three are required; status and plan stay optional.
  return TenantInfo{std::move(*v[0]), std::move(*v[1]), std::move(*v[2]), std::move(v[3]),
                    std::move(v[4])};
}

// Absent optional fields are written as null, which `from_json` reads back as absent, so a written
// record reads back the same.
json::Ordered TenantInfo::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["name"] = name;
  o["slug"] = slug;
  o["status"] = status ? json::Ordered(*status) : json::Ordered(nullptr);
  o["plan"] = plan ? json::Ordered(*plan) : json::Ordered(nullptr);
  return o;
}

namespace api {

json::Value microsoft_exchange_body(std::optional<std::string_view> code,
                                    std::optional<std::string_view> selection_code,
                                    std::optional<std::string_view> workspace,
                                    std::string_view exchange_secret) {
  const auto text_or_null = [](std::optional<std::string_view> s) {
    return s ? json::Value(std::string(*s)) : json::Value(nullptr);
  };
  json::Value ws(nullptr);
  if (workspace) {
    // The workspace is decoded lossily, trimmed and lowercased, and a blank one becomes null: "
    // Contoso " gives "contoso".
    const std::string valid = text::decode_lossy(*workspace);
    const std::string_view trimmed = text::trim(valid);
    if (!trimmed.empty()) ws = text::to_lower(trimmed);
  }
  return json::Value{
      {"code", text_or_null(code)},
      {"selection_code", text_or_null(selection_code)},
      {"client", "desktop"},
      {"workspace", ws},
      {"exchange_secret", std::string(exchange_secret)},
  };
}

// The secret is the text of two v4 UUIDs with their hyphens dropped. If either read of the secure
// source fails, the call fails as a whole and no partial secret is returned.
Result<std::string, ApiError> new_exchange_secret() {
  std::string out;
  for (int i = 0; i < 2; ++i) {
    const auto id = uuid::v4_secure();
    if (!id) return err(ApiError::client("cannot read the system's secure random source"));
    for (char c : *id) {
      if (c != '-') out += c;
    }
  }
  return out;
}

}  // namespace api
}  // namespace tlw
