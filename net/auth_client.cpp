#include "net/auth_client.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "base/text.hpp"

namespace tlw {
namespace {

constexpr std::string_view kNotUtf8 = "token document is not valid UTF-8";

Result<TokenPair, std::string> read_value(const json::Value& value, const json::StrictDoc& doc) {
  TokenPair::FieldValues v{};
  if (value.is_array()) {
    if (value.size() < 3 || value.size() > v.size()) {
      return err("invalid length " + std::to_string(value.size()) + ", expected 3 to 8 elements");
    }
    for (size_t i = 0; i < value.size(); ++i) v[i] = &value[i];
    return TokenPair::from_values(v);
  }
  if (!value.is_object()) return err(std::string("token document is not a JSON object"));
  for (std::string_view f : TokenPair::kFieldNames) {
    const size_t n =
        f == "access_expires_at" ? doc.occurrences({f, "expires_at"}) : doc.occurrences({f});
    if (n > 1) return err(json::duplicate_field(f));
  }
  for (size_t i = 0; i < v.size(); ++i) v[i] = json::get(value, TokenPair::kFieldNames[i]);
  if (v[2] == nullptr) v[2] = json::get(value, "expires_at");
  return TokenPair::from_values(v);
}

// Whether a request can carry a stored access token as the API client
// sends it (valid UTF-8, trimmed).
bool sendable(std::string_view token) {
  const std::string text =
      text::is_valid_utf8(token) ? std::string(token) : text::decode_lossy(token);
  const std::string_view sent = text::trim(text);
  return sent.size() <= api::kMaxTokenBytes && !api::has_control_byte(sent);
}

// Why the service's token could not be used as it came; none when it can.
std::optional<std::string> token_fault(std::string_view token) {
  if (api::is_blank_token(token)) return "is empty or blank";
  if (token.size() > api::kMaxTokenBytes) {
    return "is longer than a request header can carry (" + std::to_string(api::kMaxTokenBytes) +
           " bytes)";
  }
  if (api::has_control_byte(token)) return "holds a control character";
  return std::nullopt;
}

// The token document of a sign-in's or a refresh's answer. A body that was
// not UTF-8 arrives with its bad bytes replaced, and a token read from it
// would be one the service never issued.
Result<TokenPair, ApiError> token_pair_of(const ApiResult& answer) {
  if (answer.replaced) return err(ApiError::client(kNotUtf8));
  return api::token_pair_from_json(answer.body);
}

}  // namespace

Result<TokenPair, std::string> TokenPairEnvelope::read(std::string_view text) {
  if (!text::is_valid_utf8(text)) return err(std::string(kNotUtf8));
  std::string_view trimmed = text::trim(text);
  if (trimmed.empty() || trimmed == "null") trimmed = "{}";
  auto doc = json::parse_strict(trimmed);
  // The parser's text may quote the document around the fault, and the
  // document holds tokens.
  if (!doc) return err(std::string("token document is not valid JSON"));
  auto pair = read_value(doc->value, *doc);
  if (!pair) return pair;
  // Every request carries the access token in a header, and the next
  // refresh the refresh token in its body: a token that is blank, or that
  // a header cannot carry, would, once stored, make each of them go out
  // without it or fail on the way, with no answer of the service ever
  // starting a refresh. The token file is not read here, so a pair stored
  // before stays readable.
  const std::pair<std::string_view, const std::string*> tokens[] = {
      {TokenPair::kFieldNames[0], &pair->access_token},
      {TokenPair::kFieldNames[1], &pair->refresh_token}};
  for (const auto& [field, token] : tokens) {
    if (auto fault = token_fault(*token)) {
      return err("invalid value for field `" + std::string(field) + "`: " + *fault);
    }
  }
  return pair;
}

namespace api {

Result<TokenPair, ApiError> token_pair_from_json(std::string_view body) {
  auto pair = TokenPairEnvelope::read(body);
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

// ---- AuthClient ---------------------------------------------------------------------

AuthClient::AuthClient(ApiClient api, std::shared_ptr<AnySecretStore> store, WallClock now)
    : api_(std::move(api)),
      store_(std::move(store)),
      refresh_lock_(std::make_shared<TicketLock>()),
      pair_mutex_(std::make_shared<std::mutex>()),
      auth_events_(api::kAuthEventCapacity),
      now_(std::move(now)) {}

AuthClient AuthClient::for_user(std::string user_id) const {
  AuthClient bound = *this;
  bound.user_ = std::move(user_id);
  return bound;
}

Result<std::optional<TokenPair>, ApiError> AuthClient::get_tokens() const {
  auto r = store_->get_tokens();
  if (!r) return err(ApiError::secret_store(r.error().message));
  return std::move(r).value();
}

Result<void, ApiError> AuthClient::set_tokens(const TokenPair& pair) const {
  std::lock_guard guard(*pair_mutex_);
  return store_pair(pair);
}

Result<void, ApiError> AuthClient::delete_tokens() const {
  std::lock_guard guard(*pair_mutex_);
  auto r = store_->delete_tokens();
  if (!r) return err(ApiError::secret_store(r.error().message));
  return {};
}

Result<ApiResult, ApiError> AuthClient::call_with_auth(
    HttpMethod method, std::string_view path, const ApiBody& body,
    std::optional<std::string_view> request_id) const {
  auto stored = get_tokens();
  if (!stored) return err(std::move(stored).error());
  if (!stored->has_value()) return err(ApiError::not_logged_in());
  const TokenPair& pair = **stored;
  if (!acts_for(pair)) return err(ApiError::user_changed());

  std::string token;
  if (api::is_blank_token(pair.access_token)) {
    auto fresh = refresh("");
    if (!fresh) return err(std::move(fresh).error());
    token = std::move(*fresh);
  } else if (!sendable(pair.access_token)) {
    // Stored as the service sent it by an agent that did not check it; no
    // request can carry it, so the service would never answer 401.
    auto fresh = refresh(pair.access_token);
    if (!fresh) return err(std::move(fresh).error());
    token = std::move(*fresh);
  } else if (pair.access_expires_within(now_(), api::kRefreshMargin)) {
    auto fresh = refresh(pair.access_token);
    if (fresh) {
      token = std::move(*fresh);
    } else if ((fresh.error().is_retryable() || fresh.error().code == "client_error") &&
               now_() < pair.access_expires_at) {
      // The server could not refresh right now, or answered a token
      // document that cannot be used (the stored pair stays); the old
      // token still works, and the next call refreshes again.
      token = pair.access_token;
    } else {
      return err(std::move(fresh).error());
    }
  } else {
    token = pair.access_token;
  }

  auto first = api_.call(method, path, body, token, request_id);
  if (first || first.error().status != 401) return first;

  auto fresh = refresh(token);
  if (!fresh) return err(std::move(fresh).error());
  return api_.call(method, path, body, *fresh, request_id);
}

Result<std::string, ApiError> AuthClient::refresh(std::string_view stale) const {
  std::lock_guard guard(*refresh_lock_);
  auto stored = get_tokens();
  if (!stored) return err(std::move(stored).error());
  if (!stored->has_value()) return err(ApiError::not_logged_in());
  const TokenPair& pair = **stored;
  if (!acts_for(pair)) return err(ApiError::user_changed());

  if (!api::is_blank_token(pair.access_token) && pair.access_token != stale)
    return pair.access_token;

  if (api::is_blank_token(pair.refresh_token) ||
      (pair.refresh_expires_at && !(now_() < *pair.refresh_expires_at))) {
    auto lost = lose_auth_of(pair);
    if (!lost) return err(std::move(lost).error());
    return err(ApiError::not_logged_in());
  }

  const json::Value body = {{"refresh_token", pair.refresh_token}};
  auto answer = api_.call(HttpMethod::Post, "auth/refresh", ApiBody::Json{body});
  if (!answer) {
    if (answer.error().status == 401) {
      auto lost = lose_auth_of(pair);
      if (!lost) return err(std::move(lost).error());
    }
    return err(std::move(answer).error());
  }
  auto next = token_pair_of(*answer);
  if (!next) return err(std::move(next).error());
  // A sign-out or another sign-in while the exchange ran outranks its
  // answer: the renewed pair never replaces what the user did meanwhile.
  std::lock_guard pair_guard(*pair_mutex_);
  auto current = still_stored(pair);
  if (!current) return err(std::move(current).error());
  if (!*current) return err(ApiError::not_logged_in());
  auto saved = store_pair(*next);
  if (!saved) return err(std::move(saved).error());
  return std::move(next->access_token);
}

Result<LoginResult, ApiError> AuthClient::login(std::string_view email, std::string_view password,
                                                std::optional<std::string_view> workspace) const {
  const json::Value body = api::login_body(email, password, workspace);
  auto answer = api_.call(HttpMethod::Post, "auth/login", ApiBody::Json{body});
  if (!answer) return err(std::move(answer).error());
  return store_and_look_up_tenant(*answer);
}

Result<LoginResult, ApiError> AuthClient::exchange_microsoft_login(
    std::optional<std::string_view> code, std::optional<std::string_view> selection_code,
    std::optional<std::string_view> workspace, std::string_view exchange_secret) const {
  const json::Value body =
      api::microsoft_exchange_body(code, selection_code, workspace, exchange_secret);
  auto answer = api_.call(HttpMethod::Post, "auth/microsoft/exchange", ApiBody::Json{body});
  if (!answer) return err(std::move(answer).error());
  return store_and_look_up_tenant(*answer);
}

Result<void, ApiError> AuthClient::undo_sign_in(const LoginResult& result) const {
  std::lock_guard guard(*pair_mutex_);
  auto current = still_stored(result.tokens);
  if (!current) return err(std::move(current).error());
  if (!*current) return {};
  if (result.replaced) return store_pair(*result.replaced);
  auto r = store_->delete_tokens();
  if (!r) return err(ApiError::secret_store(r.error().message));
  return {};
}

// The end of a sign-in request: the token document of its answer stored
// (the pair it replaces kept in the result), then the tenant looked up
// with the new access token. A failed lookup, or an answer that is no
// tenant, leaves the tenant absent. A 2xx lookup answer that is not JSON
// fails the sign-in, and the storing is undone: kept, the pair would sign
// the user in at the next start although this sign-in was reported as
// failed.
Result<LoginResult, ApiError> AuthClient::store_and_look_up_tenant(const ApiResult& answer) const {
  auto pair = token_pair_of(answer);
  if (!pair) return err(std::move(pair).error());
  LoginResult result{std::move(*pair), std::nullopt, std::nullopt};
  {
    std::lock_guard guard(*pair_mutex_);
    // A store that cannot be read has nothing to put back.
    if (auto previous = get_tokens()) result.replaced = std::move(*previous);
    auto saved = store_pair(result.tokens);
    if (!saved) return err(std::move(saved).error());
  }

  auto tenant = call_with_auth(HttpMethod::Get, "my-tenant", ApiBody::Empty{});
  if (tenant) {
    if (auto syntax = tenant->json(); !syntax) {
      (void)undo_sign_in(result);
      return err(std::move(syntax).error());
    }
    if (auto info = TenantInfo::from_json(tenant->body)) result.tenant = std::move(*info);
  }
  return result;
}

bool AuthClient::acts_for(const TokenPair& pair) const {
  return !user_ || pair.user_id.value_or(std::string()) == *user_;
}

// The helpers below run under pair_mutex_.
Result<void, ApiError> AuthClient::store_pair(const TokenPair& pair) const {
  auto r = store_->set_tokens(pair);
  if (!r) return err(ApiError::secret_store(r.error().message));
  return {};
}

Result<void, ApiError> AuthClient::lose_stored() const {
  auto deleted = store_->delete_tokens();
  if (!deleted) return err(ApiError::secret_store(deleted.error().message));
  auth_events_.send(AuthEvent{});
  return {};
}

Result<bool, ApiError> AuthClient::still_stored(const TokenPair& pair) const {
  auto current = get_tokens();
  if (!current) return err(std::move(current).error());
  return current->has_value() && **current == pair;
}

// Loses the sign-in that `pair` stands for; a sign-out or another sign-in
// that came first is left as it is, without an event.
Result<void, ApiError> AuthClient::lose_auth_of(const TokenPair& pair) const {
  std::lock_guard guard(*pair_mutex_);
  auto current = still_stored(pair);
  if (!current) return err(std::move(current).error());
  if (!*current) return {};
  return lose_stored();
}

}  // namespace tlw
