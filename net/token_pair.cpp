/*
 * Holds, checks, serialises and reads back an access and refresh token pair with its expiry times,
 * token type, user, tenant and roles. from_json and from_meta both gather the values of the eight
 * keys named in kFieldNames and share read_meta for every field beside the tokens. to_json writes
 * both tokens followed by that metadata, while meta_to_json writes the metadata alone. The stream
 * operator prints the tokens only as empty or redacted.
 */
#include "net/token_pair.hpp"

#include <ostream>

#include "base/text.hpp"

namespace tlw {
namespace {

// The largest span the server-side date library keeps as a signed 64-bit
// count of milliseconds; a margin past it is treated as "expiring".
constexpr uint64_t kMaxMarginSecs = 9'223'372'036'854'775;
// Together the two limits are the largest signed 64-bit count of milliseconds,
// 9,223,372,036,854,775,807 ms, split into 9,223,372,036,854,775 s and 807,000,000 ns.
constexpr uint32_t kMaxMarginNanos = 807'000'000;

bool is_blank(std::string_view s) {
  // Bytes that are not UTF-8 are not white space, so such a token is not
  // blank; trimming needs valid UTF-8.
  if (!text::is_valid_utf8(s)) return false;
  return text::trim(s).empty();
}

bool present_and_non_empty(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// An absent time is written as JSON null, not left out, so the key is always present.
json::Ordered time_or_null(const std::optional<UtcTime>& t) {
  if (!t) return nullptr;
  return time::rfc3339_z(*t);
}

json::Ordered text_or_null(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

// Readers of one field each, given the value found for it (null: absent).
// None quotes a value.
Result<std::string, std::string> required_string(const json::Value* v, std::string_view key) {
  // An absent key and a key of the wrong type give different messages.
  if (v == nullptr) return err(json::missing_field(key));
  if (!v->is_string()) return err(json::wrong_type(key, "a string"));
  return v->get<std::string>();
}

Result<std::optional<std::string>, std::string> nullable_string(const json::Value* v, std::string_view key) {
  // An absent key and an explicit null both read as none.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return err(json::wrong_type(key, "a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

Result<UtcTime, std::string> time_value(const json::Value& v, std::string_view key) {
  if (!v.is_string()) return err(json::wrong_type(key, "an RFC 3339 date-time"));
  const auto t = time::parse_rfc3339(v.get_ref<const std::string&>());
  // The message names only the field, never the unreadable text.
  if (!t) return err("invalid value for field `" + std::string(key) + "`: expected an RFC 3339 date-time");
  return *t;
}

// Fills in the six fields beside the tokens from the values found for the
// eight keys (the tokens' own values are not looked at).
Result<void, std::string> read_meta(const TokenPair::FieldValues& v, bool token_type_required,
                                    TokenPair& pair) {
  const auto& names = TokenPair::kFieldNames;
  // The indexes follow kFieldNames: 2 is the access expiry, which is required, and 3 to 7 are
  // optional.
  if (v[2] == nullptr) return err(json::missing_field(names[2]));
  auto access_at = time_value(*v[2], names[2]);
  if (!access_at) return err(std::move(access_at).error());
  pair.access_expires_at = *access_at;

  // When the refresh expiry is absent or null it stays as the fresh pair's default.
  if (v[3] != nullptr && !v[3]->is_null()) {
    auto refresh_at = time_value(*v[3], names[3]);
    if (!refresh_at) return err(std::move(refresh_at).error());
    pair.refresh_expires_at = *refresh_at;
  }

  if (v[4] != nullptr) {
    // A null token type is rejected as the wrong type; only a missing key may fall back, and only
    // when token_type_required is false.
    if (!v[4]->is_string()) return err(json::wrong_type(names[4], "a string"));
    pair.token_type = v[4]->get<std::string>();
  } else if (token_type_required) {
    return err(json::missing_field(names[4]));
  }

  auto user = nullable_string(v[5], names[5]);
  if (!user) return err(std::move(user).error());
  pair.user_id = std::move(user).value();

  auto tenant = nullable_string(v[6], names[6]);
  if (!tenant) return err(std::move(tenant).error());
  pair.tenant_id = std::move(tenant).value();

  if (v[7] != nullptr) {
    if (!v[7]->is_array()) return err(json::wrong_type(names[7], "an array of strings"));
    // A single non-string element fails the whole read, so roles are never accepted in part.
    for (const json::Value& role : *v[7]) {
      if (!role.is_string()) return err(json::wrong_type(names[7], "an array of strings"));
      pair.roles.push_back(role.get<std::string>());
    }
  }
  return {};
}

TokenPair::FieldValues values_in(const json::Value& obj) {
  TokenPair::FieldValues v{};
  // A key that is not found leaves a null entry, which the readers treat as absent.
  for (size_t i = 0; i < v.size(); ++i) v[i] = json::get(obj, TokenPair::kFieldNames[i]);
  return v;
}

void put_meta(const TokenPair& pair, json::Ordered& o) {
  // The keys are written in a fixed order, and absent optional values appear as null, so every key
  // is always present.
  o["access_expires_at"] = time::rfc3339_z(pair.access_expires_at);
  o["refresh_expires_at"] = time_or_null(pair.refresh_expires_at);
  o["token_type"] = pair.token_type;
  o["user_id"] = text_or_null(pair.user_id);
  o["tenant_id"] = text_or_null(pair.tenant_id);
  o["roles"] = pair.roles;
}

}  // namespace

std::string default_token_type() { return "Bearer"; }

WideDuration WideDuration::from(Duration d) {
  if (d <= Duration::zero()) return {};
  const int64_t n = d.count();
  // A count of 1,500,000,000 gives 1 s and 500,000,000 ns; a zero or negative duration gives the
  // default value.
  return WideDuration{static_cast<uint64_t>(n / kNanosPerSecond), static_cast<uint32_t>(n % kNanosPerSecond)};
}

bool TokenPair::is_logged_in_at(UtcTime now) const {
  if (is_blank(refresh_token)) return false;
  // Expiry is exclusive: when now equals the refresh expiry the pair is already logged out. The
  // access token is not looked at here.
  if (refresh_expires_at && !(now < *refresh_expires_at)) return false;
  return present_and_non_empty(user_id) && present_and_non_empty(tenant_id);
}

bool TokenPair::access_expires_within(UtcTime now, WideDuration within) const {
  // Normalise nanoseconds that overflow into whole seconds.
  constexpr uint32_t kBillion = 1'000'000'000;
  uint64_t secs = within.secs;
  // The nanoseconds field may hold more than a second. For example, 2 s and 2,500,000,000 ns
  // become 4 s and 500,000,000 ns.
  const uint32_t nanos = within.nanos % kBillion;
  if (__builtin_add_overflow(secs, uint64_t{within.nanos / kBillion}, &secs)) return true;
  // Any margin beyond the cap is reported as expiring without computing a time.
  if (secs > kMaxMarginSecs || (secs == kMaxMarginSecs && nanos > kMaxMarginNanos)) return true;

  // now + within, where a result past the last representable time counts as
  // expiring rather than wrapping into the past.
  int64_t end_secs = 0;
  if (__builtin_add_overflow(now.secs, static_cast<int64_t>(secs), &end_secs)) return true;
  // Both nanosecond parts are below a billion, so their sum fits in 32 bits and carries at most
  // one second.
  uint32_t end_nanos = now.nanos + nanos;
  if (end_nanos >= kBillion) {
    end_nanos -= kBillion;
    if (__builtin_add_overflow(end_secs, 1, &end_secs)) return true;
  }
  // The comparison is inclusive: ending exactly at the access expiry counts as expiring.
  return UtcTime{end_secs, end_nanos} >= access_expires_at;
}

json::Ordered TokenPair::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["access_token"] = access_token;
  o["refresh_token"] = refresh_token;
  put_meta(*this, o);
  return o;
}

// put_meta always writes token_type, so this output satisfies from_meta, which requires that key.
json::Ordered TokenPair::meta_to_json() const {
  json::Ordered o = json::Ordered::object();
  put_meta(*this, o);
  return o;
}

std::string TokenPair::to_pretty_json() const { return json::pretty(to_json()); }

Result<TokenPair, std::string> TokenPair::from_json(std::string_view text) {
  auto parsed = json::parse_strict(text);
  // The parser's own message may quote the text around the fault, which can
  // be a token: keep it out of the error.
  if (!parsed) return err(std::string("token document is not valid JSON"));
  const json::StrictDoc& doc = *parsed;
  const json::Value& obj = doc.value;
  if (!obj.is_object()) return err(std::string("token document is not a JSON object"));
  for (std::string_view f : kFieldNames) {
    // Each of the eight keys may appear at most once. Keys outside kFieldNames are never read and
    // are not rejected.
    if (doc.occurrences({f}) > 1) return err(json::duplicate_field(f));
  }
  return from_values(values_in(obj));
}

Result<TokenPair, std::string> TokenPair::from_values(const FieldValues& values) {
  TokenPair pair;
  auto access = required_string(values[0], kFieldNames[0]);
  if (!access) return err(std::move(access).error());
  pair.access_token = std::move(access).value();
  auto refresh = required_string(values[1], kFieldNames[1]);
  if (!refresh) return err(std::move(refresh).error());
  pair.refresh_token = std::move(refresh).value();
  // token_type may be missing here, and the pair then keeps its default.
  if (auto meta = read_meta(values, false, pair); !meta) return err(std::move(meta).error());
  return pair;
}

Result<TokenPair, std::string> TokenPair::from_meta(std::string access_token, std::string refresh_token,
                                                    const json::Value& meta) {
  TokenPair pair;
  pair.access_token = std::move(access_token);
  pair.refresh_token = std::move(refresh_token);
  // This reader requires token_type, whereas from_values does not.
  if (auto r = read_meta(values_in(meta), true, pair); !r) return err(std::move(r).error());
  return pair;
}

std::ostream& operator<<(std::ostream& os, const TokenPair& pair) {
  // Only whether a token is empty is shown, never its text.
  const auto secret = [](const std::string& s) { return s.empty() ? "<empty>" : "<redacted>"; };
  const auto opt = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("none"); };
  os << "TokenPair{access_token=" << secret(pair.access_token)
     << ", refresh_token=" << secret(pair.refresh_token)
     << ", access_expires_at=" << time::rfc3339_z(pair.access_expires_at) << ", refresh_expires_at="
     << (pair.refresh_expires_at ? time::rfc3339_z(*pair.refresh_expires_at) : std::string("none"))
     << ", token_type=\"" << pair.token_type << "\", user_id=" << opt(pair.user_id)
     << ", tenant_id=" << opt(pair.tenant_id) << ", roles=[";
  for (size_t i = 0; i < pair.roles.size(); ++i) os << (i ? ", " : "") << '"' << pair.roles[i] << '"';
  return os << "]}";
}

}  // namespace tlw
