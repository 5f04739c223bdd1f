#pragma once

// The signed-in user's credentials and identity, as kept between runs in the
// token file and read before every authenticated request.
//
// The two tokens are secrets: nothing here writes them anywhere but into the
// JSON document that is the token file itself. The stream operator shows the
// identity and expiries with the tokens redacted, and the reader's error texts
// never quote the document.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace tlw {

// The token type assumed when the server names none.
std::string default_token_type();

// An unsigned span of seconds and nanoseconds, wide enough for any margin a
// caller can compute (a Duration ends after about 292 years).
struct WideDuration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  // A negative duration counts as zero.
  static WideDuration from(Duration d);
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  UtcTime access_expires_at;
  // Absent: no known expiry.
  std::optional<UtcTime> refresh_expires_at;
  std::string token_type = default_token_type();
  std::optional<std::string> user_id;
  std::optional<std::string> tenant_id;
  std::vector<std::string> roles;

  // Whether the pair still stands for a signed-in user at `now`: a non-blank,
  // unexpired refresh token and a known user and tenant. The access token
  // plays no part; an expired one is simply refreshed.
  bool is_logged_in_at(UtcTime now) const;

  // Whether the access token is expired at `now` or expires within `within`.
  // A margin beyond any representable time counts as expiring.
  bool access_expires_within(UtcTime now, WideDuration within) const;
  bool access_expires_within(UtcTime now, Duration within) const {
    return access_expires_within(now, WideDuration::from(within));
  }

  // The document's eight keys in field order.
  static constexpr std::array<std::string_view, 8> kFieldNames = {
      "access_token", "refresh_token", "access_expires_at", "refresh_expires_at",
      "token_type",   "user_id",       "tenant_id",         "roles"};
  // The values found for those keys, in the same order; null where absent.
  using FieldValues = std::array<const json::Value*, 8>;

  // All eight keys in field order; absent values as null.
  json::Ordered to_json() const;
  // The same without the two tokens, for a store that keeps them apart.
  json::Ordered meta_to_json() const;
  // The token file's form: two-space indentation.
  std::string to_pretty_json() const;
  // One JSON object. Required keys, repeated keys and trailing text are
  // refused; the error text never contains any part of the document.
  static Result<TokenPair, std::string> from_json(std::string_view text);
  // The pair the values found for the eight keys hold, whatever form they
  // came in. Both tokens and "access_expires_at" are required; an absent
  // "token_type" means the default. Error texts never quote a value.
  static Result<TokenPair, std::string> from_values(const FieldValues& values);
  // The pair of the two tokens, kept apart, and the object `meta_to_json`
  // wrote, in which "token_type" is required.
  static Result<TokenPair, std::string> from_meta(std::string access_token, std::string refresh_token,
                                                  const json::Value& meta);

  friend bool operator==(const TokenPair&, const TokenPair&) = default;
};

// Debug form with both tokens replaced by "<redacted>".
std::ostream& operator<<(std::ostream& os, const TokenPair& pair);

}  // namespace tlw
