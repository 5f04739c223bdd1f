#include "core/auth_client.hpp"

#include <array>
#include <chrono>

#include "core/text.hpp"

namespace tlw {
namespace {

constexpr std::string_view kFields[] = {"access_token",       "refresh_token", "access_expires_at",
                                        "refresh_expires_at", "token_type",    "user_id",
                                        "tenant_id",          "roles"};

std::string wrong_type(std::string_view field, std::string_view expected) {
  return "invalid type for field `" + std::string(field) + "`: expected " + std::string(expected);
}

// Each reader takes the value found for one field (null pointer: absent).
Result<std::string, std::string> required_text(const json::Value* v, std::string_view field) {
  if (v == nullptr) return err(json::missing_field(field));
  if (!v->is_string()) return err(wrong_type(field, "a string"));
  return v->get<std::string>();
}

Result<UtcTime, std::string> time_of(const json::Value& v, std::string_view field) {
  if (!v.is_string()) return err(wrong_type(field, "an RFC 3339 date-time"));
  const auto t = time::parse_rfc3339(v.get_ref<const std::string&>());
  if (!t)
    return err("invalid value for field `" + std::string(field) +
               "`: expected an RFC 3339 date-time");
  return *t;
}

Result<std::optional<std::string>, std::string> nullable_text(const json::Value* v,
                                                              std::string_view field) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return err(wrong_type(field, "a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

// The eight values in field order, from either the object or the array form.
Result<TokenPair, std::string> build(const std::array<const json::Value*, 8>& v) {
  TokenPair pair;
  auto access = required_text(v[0], kFields[0]);
  if (!access) return err(std::move(access).error());
  pair.access_token = std::move(*access);
  auto refresh = required_text(v[1], kFields[1]);
  if (!refresh) return err(std::move(refresh).error());
  pair.refresh_token = std::move(*refresh);

  if (v[2] == nullptr) return err(json::missing_field(kFields[2]));
  auto access_at = time_of(*v[2], kFields[2]);
  if (!access_at) return err(std::move(access_at).error());
  pair.access_expires_at = *access_at;

  if (v[3] != nullptr && !v[3]->is_null()) {
    auto refresh_at = time_of(*v[3], kFields[3]);
    if (!refresh_at) return err(std::move(refresh_at).error());
    pair.refresh_expires_at = *refresh_at;
  }
  if (v[4] != nullptr) {
    if (!v[4]->is_string()) return err(wrong_type(kFields[4], "a string"));
    pair.token_type = v[4]->get<std::string>();
  }
  auto user = nullable_text(v[5], kFields[5]);
  if (!user) return err(std::move(user).error());
  pair.user_id = std::move(*user);
  auto tenant = nullable_text(v[6], kFields[6]);
  if (!tenant) return err(std::move(tenant).error());
  pair.tenant_id = std::move(*tenant);
  if (v[7] != nullptr) {
    if (!v[7]->is_array()) return err(wrong_type(kFields[7], "an array of strings"));
    for (const json::Value& role : *v[7]) {
      if (!role.is_string()) return err(wrong_type(kFields[7], "an array of strings"));
      pair.roles.push_back(role.get<std::string>());
    }
  }
  return pair;
}

Result<TokenPair, std::string> read_value(const json::Value& value, const json::StrictDoc* doc) {
  std::array<const json::Value*, 8> v{};
  if (value.is_array()) {
    if (value.size() < 3 || value.size() > v.size()) {
      return err("invalid length " + std::to_string(value.size()) + ", expected 3 to 8 elements");
    }
    for (size_t i = 0; i < value.size(); ++i) v[i] = &value[i];
    return build(v);
  }
  if (!value.is_object()) return err(std::string("token document is not a JSON object"));
  if (doc != nullptr) {
    for (std::string_view f : kFields) {
      const size_t n =
          f == "access_expires_at" ? doc->occurrences({f, "expires_at"}) : doc->occurrences({f});
      if (n > 1) return err(json::duplicate_field(f));
    }
  } else if (value.contains("expires_at") && value.contains("access_expires_at")) {
    return err(json::duplicate_field("access_expires_at"));
  }
  for (size_t i = 0; i < v.size(); ++i) v[i] = json::get(value, kFields[i]);
  if (v[2] == nullptr) v[2] = json::get(value, "expires_at");
  return build(v);
}

}  // namespace

Result<TokenPair, std::string> TokenPairEnvelope::read(std::string_view text) {
  std::string_view trimmed = text::is_valid_utf8(text) ? text::trim(text) : text;
  if (trimmed.empty() || trimmed == "null") trimmed = "{}";
  auto doc = json::parse_strict(trimmed);
  // The parser's text may quote the document around the fault, and the
  // document holds tokens.
  if (!doc) return err(std::string("token document is not valid JSON"));
  return read_value(doc->value, &*doc);
}

namespace api {

std::string default_token_type() { return tlw::default_token_type(); }

Result<TokenPair, ApiError> token_pair_from_json(std::string_view body) {
  auto pair = TokenPairEnvelope::read(body);
  if (!pair) return err(ApiError::client(pair.error()));
  return std::move(pair).value();
}

Result<TokenPair, ApiError> token_pair_from_value(const json::Value& value) {
  auto pair = read_value(value, nullptr);
  if (!pair) return err(ApiError::client(pair.error()));
  return std::move(pair).value();
}

UtcTime system_wall_now() {
  return UtcTime::from_sys(
      std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
}

bool is_blank_token(std::string_view s) {
  if (!text::is_valid_utf8(s)) return false;
  return text::trim(s).empty();
}

}  // namespace api
}  // namespace tlw
