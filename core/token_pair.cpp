/*
 * Reads, writes and prints the stored token pair, and answers whether the user is signed in and
 * whether the access token is about to expire. from_json parses strictly and rejects a repeated
 * known key. It then reads each field with small readers that name the field and expected type in
 * their errors but never quote the value. to_json writes the same keys back, with absent optionals
 * as explicit nulls. The stream operator hides both tokens, and access_expires_within bounds and
 * normalises its margin before adding it to the current time.
 */
#include "core/token_pair.hpp"

#include <ostream>

#include "core/text.hpp"

namespace tlw {
namespace {

// The largest span the server-side date library keeps as a signed 64-bit
// count of milliseconds; a margin past it is treated as "expiring".
constexpr uint64_t kMaxMarginSecs = 9'223'372'036'854'775;
// The sub-second part of that limit: a margin of exactly kMaxMarginSecs seconds still counts as
// computable up to this many nanoseconds.
constexpr uint32_t kMaxMarginNanos = 807'000'000;

// Used by is_logged_in_at, so a refresh token made only of white space counts as no token at all.
bool is_blank(std::string_view s) {
  // Bytes that are not UTF-8 are not white space, so such a token is not
  // blank; trimming needs valid UTF-8.
  if (!text::is_valid_utf8(s)) return false;
  return text::trim(s).empty();
}

// An empty string counts the same as an absent one, so a user or tenant id of "" fails the sign-in
// check.
bool present_and_non_empty(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

// Writes an explicit null rather than dropping the key, so the document always has every key and
// reads back through the null-accepting readers below.
json::Ordered time_or_null(const std::optional<UtcTime>& t) {
  if (!t) return nullptr;
  return time::rfc3339_z(*t);
}

json::Ordered text_or_null(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

std::string wrong_type(std::string_view field, std::string_view expected) {
  return "invalid type for field `" + std::string(field) + "`: expected " + std::string(expected);
}

// Field readers for the token document. None of them quotes a value.
Result<std::string, std::string> required_string(const json::Value& obj, std::string_view key) {
  // A missing key and a wrong type give different messages; an empty string is accepted.
  const json::Value* v = json::get(obj, key);
  if (v == nullptr) return err(json::missing_field(key));
  if (!v->is_string()) return err(wrong_type(key, "a string"));
  return v->get<std::string>();
}

// A missing key and an explicit null both read as none; any other non-string is an error.
Result<std::optional<std::string>, std::string> nullable_string(const json::Value& obj, std::string_view key) {
  const json::Value* v = json::get(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return err(wrong_type(key, "a string or null"));
  return std::optional<std::string>(v->get<std::string>());
}

// Takes the value rather than the object so each caller decides how a missing or null key is
// treated; a string that fails RFC 3339 parsing gets its own message.
Result<UtcTime, std::string> time_value(const json::Value& v, std::string_view key) {
  if (!v.is_string()) return err(wrong_type(key, "an RFC 3339 date-time"));
  const auto t = time::parse_rfc3339(v.get_ref<const std::string&>());
  if (!t) return err("invalid value for field `" + std::string(key) + "`: expected an RFC 3339 date-time");
  return *t;
}

}  // namespace

std::string default_token_type() { return "Bearer"; }

// Zero or negative durations become a zero margin; otherwise, for example, 1.5 s = 1,500,000,000
// ns splits into secs 1, nanos 500,000,000.
WideDuration WideDuration::from(Duration d) {
  if (d <= Duration::zero()) return {};
  const int64_t n = d.count();
  return WideDuration{static_cast<uint64_t>(n / kNanosPerSecond), static_cast<uint32_t>(n % kNanosPerSecond)};
}

// Requires a non-blank refresh token, a refresh expiry still ahead (or none), and non-empty user
// and tenant ids; the access token and its expiry are not consulted.
bool TokenPair::is_logged_in_at(UtcTime now) const {
  if (is_blank(refresh_token)) return false;
  // At exactly the expiry instant the pair already counts as signed out.
  if (refresh_expires_at && !(now < *refresh_expires_at)) return false;
  return present_and_non_empty(user_id) && present_and_non_empty(tenant_id);
}

// Answers whether now + within reaches access_expires_at. Every overflow answers true, so an
// unreachable margin means "refresh now". For example, nanos 2,500,000,000 normalises to 2 extra
// seconds and nanos 500,000,000.
bool TokenPair::access_expires_within(UtcTime now, WideDuration within) const {
  // Normalise nanoseconds that overflow into whole seconds.
  constexpr uint32_t kBillion = 1'000'000'000;
  uint64_t secs = within.secs;
  const uint32_t nanos = within.nanos % kBillion;
  if (__builtin_add_overflow(secs, uint64_t{within.nanos / kBillion}, &secs)) return true;
  if (secs > kMaxMarginSecs || (secs == kMaxMarginSecs && nanos > kMaxMarginNanos)) return true;

  // now + within, where a result past the last representable time counts as
  // expiring rather than wrapping into the past.
  int64_t end_secs = 0;
  // The cast is sound because secs is at most kMaxMarginSecs here, well inside int64_t.
  if (__builtin_add_overflow(now.secs, static_cast<int64_t>(secs), &end_secs)) return true;
  uint32_t end_nanos = now.nanos + nanos;
  // Both nanosecond parts are below a billion, so one carry of at most one second is enough.
  if (end_nanos >= kBillion) {
    end_nanos -= kBillion;
    if (__builtin_add_overflow(end_secs, 1, &end_secs)) return true;
  }
  // Reaching the expiry exactly counts as expiring.
  return UtcTime{end_secs, end_nanos} >= access_expires_at;
}

// Both tokens are written in clear here, unlike in operator<<.
json::Ordered TokenPair::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["access_token"] = access_token;
  o["refresh_token"] = refresh_token;
  o["access_expires_at"] = time::rfc3339_z(access_expires_at);
  o["refresh_expires_at"] = time_or_null(refresh_expires_at);
  o["token_type"] = token_type;
  o["user_id"] = text_or_null(user_id);
  o["tenant_id"] = text_or_null(tenant_id);
  o["roles"] = roles;
  return o;
}

std::string TokenPair::to_pretty_json() const { return json::pretty(to_json()); }

Result<TokenPair, std::string> TokenPair::from_json(std::string_view text) {
  // The strict parser keeps occurrence counts, which the duplicate check below needs because the
  // parsed object holds only one value per key.
  auto parsed = json::parse_strict(text);
  // The parser's own message may quote the text around the fault, which can
  // be a token: keep it out of the error.
  if (!parsed) return err(std::string("token document is not valid JSON"));
  const json::StrictDoc& doc = *parsed;
  const json::Value& obj = doc.value;
  if (!obj.is_object()) return err(std::string("token document is not a JSON object"));

  // Only these known keys are checked for repeats; unknown keys are ignored, repeated or not.
  static constexpr std::string_view kFields[] = {"access_token", "refresh_token", "access_expires_at",
                                                 "refresh_expires_at", "token_type", "user_id",
                                                 "tenant_id", "roles"};
  for (std::string_view f : kFields) {
    if (doc.occurrences({f}) > 1) return err(json::duplicate_field(f));
  }

  // Fields are read in this order, so the first faulty field in this list decides the error
  // returned.
  TokenPair pair;
  auto access = required_string(obj, "access_token");
  if (!access) return err(std::move(access).error());
  pair.access_token = std::move(access).value();

  auto refresh = required_string(obj, "refresh_token");
  if (!refresh) return err(std::move(refresh).error());
  pair.refresh_token = std::move(refresh).value();

  const json::Value* access_exp = json::get(obj, "access_expires_at");
  if (access_exp == nullptr) return err(json::missing_field("access_expires_at"));
  auto access_at = time_value(*access_exp, "access_expires_at");
  if (!access_at) return err(std::move(access_at).error());
  pair.access_expires_at = *access_at;

  // A missing or null refresh expiry leaves none, which is_logged_in_at treats as no expiry limit.
  if (const json::Value* v = json::get(obj, "refresh_expires_at"); v != nullptr && !v->is_null()) {
    auto refresh_at = time_value(*v, "refresh_expires_at");
    if (!refresh_at) return err(std::move(refresh_at).error());
    pair.refresh_expires_at = *refresh_at;
  }

  // An absent token_type keeps the member's default, but an explicit null is rejected, unlike
  // user_id and tenant_id.
  if (const json::Value* v = json::get(obj, "token_type"); v != nullptr) {
    if (!v->is_string()) return err(wrong_type("token_type", "a string"));
    pair.token_type = v->get<std::string>();
  }

  auto user = nullable_string(obj, "user_id");
  if (!user) return err(std::move(user).error());
  pair.user_id = std::move(user).value();

  auto tenant = nullable_string(obj, "tenant_id");
  if (!tenant) return err(std::move(tenant).error());
  pair.tenant_id = std::move(tenant).value();

  // A single non-string role fails the whole document rather than being skipped; an absent key
  // leaves the list empty.
  if (const json::Value* v = json::get(obj, "roles"); v != nullptr) {
    if (!v->is_array()) return err(wrong_type("roles", "an array of strings"));
    for (const json::Value& role : *v) {
      if (!role.is_string()) return err(wrong_type("roles", "an array of strings"));
      pair.roles.push_back(role.get<std::string>());
    }
  }
  return pair;
}

// Tokens only show whether they are empty; ids and roles are printed between quotes without
// escaping.
std::ostream& operator<<(std::ostream& os, const TokenPair& pair) {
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
