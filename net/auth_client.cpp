#include "net/auth_client.hpp"

#include <array>
#include <chrono>

#include "base/text.hpp"

namespace tlw {
namespace {

Result<TokenPair, std::string> read_value(const json::Value& value, const json::StrictDoc* doc) {
  TokenPair::FieldValues v{};
  if (value.is_array()) {
    if (value.size() < 3 || value.size() > v.size()) {
      return err("invalid length " + std::to_string(value.size()) + ", expected 3 to 8 elements");
    }
    for (size_t i = 0; i < value.size(); ++i) v[i] = &value[i];
    return TokenPair::from_values(v);
  }
  if (!value.is_object()) return err(std::string("token document is not a JSON object"));
  if (doc != nullptr) {
    for (std::string_view f : TokenPair::kFieldNames) {
      const size_t n =
          f == "access_expires_at" ? doc->occurrences({f, "expires_at"}) : doc->occurrences({f});
      if (n > 1) return err(json::duplicate_field(f));
    }
  } else if (value.contains("expires_at") && value.contains("access_expires_at")) {
    return err(json::duplicate_field("access_expires_at"));
  }
  for (size_t i = 0; i < v.size(); ++i) v[i] = json::get(value, TokenPair::kFieldNames[i]);
  if (v[2] == nullptr) v[2] = json::get(value, "expires_at");
  return TokenPair::from_values(v);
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

json::Value login_body(std::string_view email, std::string_view password,
                       std::optional<std::string_view> workspace) {
  const auto trimmed_lower = [](std::string_view s) {
    return text::to_lower(text::trim(text::decode_lossy(s)));
  };
  json::Value body = json::Value::object();
  body["email"] = trimmed_lower(email);
  body["password"] = std::string(password);
  if (workspace) {
    std::string slug = trimmed_lower(*workspace);
    if (!slug.empty()) body["tenant_slug"] = std::move(slug);
  }
  return body;
}

}  // namespace api
}  // namespace tlw
