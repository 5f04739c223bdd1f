#pragma once

// The records of a sign-in, whichever way it went (password or Microsoft):
// the answer of auth/microsoft/start, the tenant the signed-in user works
// for and the completed sign-in itself, and the body of the Microsoft code
// exchange. The requests are `AuthenticatedApiClient::login` and
// `exchange_microsoft_login`; the browser's side of the Microsoft sign-in is
// net/microsoft_sso.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "net/api.hpp"
#include "net/token_pair.hpp"

namespace tlw {

// The answer of auth/microsoft/start.
struct MicrosoftStartResponse {
  std::string authorization_url;

  // Unknown keys skipped, repeated keys refused, the one-element array form
  // accepted.
  static Result<MicrosoftStartResponse, std::string> from_json(std::string_view text);
};

// The answer of GET "my-tenant".
struct TenantInfo {
  std::string id;
  std::string name;
  std::string slug;
  std::optional<std::string> status;
  std::optional<std::string> plan;

  // Unknown keys skipped, repeated keys refused, the array form (values in
  // field order) accepted. An empty text reads as {} (and is refused).
  static Result<TenantInfo, std::string> from_json(std::string_view text);
  json::Ordered to_json() const;

  friend bool operator==(const TenantInfo&, const TenantInfo&) = default;
};

// A completed sign-in: the pair already stored, and the tenant when its
// lookup worked.
struct LoginResult {
  TokenPair tokens;
  std::optional<TenantInfo> tenant;
  // The pair that storing `tokens` replaced, to put back should the sign-in
  // be undone.
  std::optional<TokenPair> replaced;
};

namespace api {

// The body of auth/microsoft/exchange: "code" and "selection_code" as given
// or null, "client" "desktop", "workspace" trimmed and lower-cased (null when
// absent or blank) and "exchange_secret".
json::Value microsoft_exchange_body(std::optional<std::string_view> code,
                                    std::optional<std::string_view> selection_code,
                                    std::optional<std::string_view> workspace,
                                    std::string_view exchange_secret);

// A fresh exchange secret: two random version-4 UUIDs without hyphens (64
// lower-case hex digits), drawn from the kernel's secure random source only;
// a client error when that source cannot be read.
Result<std::string, ApiError> new_exchange_secret();

}  // namespace api
}  // namespace tlw
