#pragma once

// The API client with the signed-in user's tokens in front of it.
//
// Before each authenticated request the stored pair is read; an access token
// that expires within 60 s (or is blank) is refreshed at "auth/refresh"
// first, and a 401 answer is followed by one refresh and one repeat of the
// same request (same body, same request id). Refreshes are serialised by one
// lock that every copy of the client shares and that serves waiters in
// arrival order; a waiter that finds a token newer than the one it saw fail
// uses it instead of refreshing again, so a burst of callers makes one
// refresh. When the server refuses the refresh with 401, or the stored
// refresh token is blank or expired, the stored pair is deleted and an
// `AuthEvent` is broadcast to every subscriber.
//
//   auto store = platform::KeyringSecretStore::open(data_dir);
//   AuthenticatedApiClient client(std::move(api), store);
//   auto lost = client.subscribe();                       // sign-in-loss task
//   auto r = client.post_json("tracker/time-logs", body, request_id);
//
// Copies are cheap and share the store, the refresh lock and the event
// channel. Every call blocks its thread; none may be made under the runtime
// lock.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/broadcast.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/ticket_lock.hpp"
#include "base/time.hpp"
#include "net/api.hpp"
#include "net/secret_store.hpp"
#include "net/sign_in.hpp"
#include "net/token_pair.hpp"

namespace tlw {

// The stored sign-in was lost. Its arrival is the whole message.
struct AuthEvent {};

using AuthEvents = Broadcast<AuthEvent>;
using AuthEventReceiver = AuthEvents::Receiver;

// Reads the token document the server returns from auth/refresh,
// auth/microsoft/exchange and auth/login. Fields are those of TokenPair;
// "expires_at" is another name of "access_expires_at"; an array of the
// values in field order is accepted in place of the object. Errors name the
// field but never quote the document.
struct TokenPairEnvelope {
  static Result<TokenPair, std::string> read(std::string_view text);
};

namespace api {

inline constexpr Duration kRefreshMargin = std::chrono::seconds(60);
inline constexpr size_t kAuthEventCapacity = 8;

std::string default_token_type();
// The token document in a response body; a refused document (or a body
// that is not JSON) is a "client_error". An empty body or "null" reads as {}.
Result<TokenPair, ApiError> token_pair_from_json(std::string_view body);
// The same for a value already parsed (repeated keys cannot be seen there).
Result<TokenPair, ApiError> token_pair_from_value(const json::Value& value);
// The system's UTC wall clock.
UtcTime system_wall_now();

// The body of auth/login: "email" trimmed and lower-cased, "password"
// exactly as typed, and "tenant_slug" trimmed and lower-cased when a
// workspace is named and not blank.
json::Value login_body(std::string_view email, std::string_view password,
                       std::optional<std::string_view> workspace);

}  // namespace api

template <SecretStore Store>
class AuthenticatedApiClient {
 public:
  using WallClock = std::function<UtcTime()>;

  AuthenticatedApiClient(ApiClient api, std::shared_ptr<Store> store,
                         WallClock now = api::system_wall_now)
      : api_(std::move(api)),
        store_(std::move(store)),
        refresh_lock_(std::make_shared<TicketLock>()),
        pair_mutex_(std::make_shared<std::mutex>()),
        auth_events_(api::kAuthEventCapacity),
        now_(std::move(now)) {}

  const ApiClient& api() const { return api_; }
  const std::shared_ptr<Store>& store() const { return store_; }

  // A copy that acts for `user_id` only: while the stored pair belongs to
  // another user its calls and refreshes fail with ApiError::user_changed()
  // before anything is sent, so nothing made for one user goes out under
  // another user's token, and another user's pair is never refreshed or
  // lost through it. It shares everything else with this client.
  AuthenticatedApiClient for_user(std::string user_id) const {
    AuthenticatedApiClient bound = *this;
    bound.user_ = std::move(user_id);
    return bound;
  }
  const std::optional<std::string>& bound_user() const { return user_; }

  // The stored pair, without any validity test (callers apply
  // TokenPair::is_logged_in_at).
  Result<std::optional<TokenPair>, ApiError> stored_tokens() const { return get_tokens(); }
  Result<std::optional<TokenPair>, ApiError> get_tokens() const {
    auto r = store_->get_tokens();
    if (!r) return err(ApiError::secret_store(r.error().message));
    return std::move(r).value();
  }
  Result<void, ApiError> set_tokens(const TokenPair& pair) const {
    std::lock_guard guard(*pair_mutex_);
    return store_pair(pair);
  }
  // Sign-out: forgets the pair without an AuthEvent.
  Result<void, ApiError> delete_tokens() const {
    std::lock_guard guard(*pair_mutex_);
    auto r = store_->delete_tokens();
    if (!r) return err(ApiError::secret_store(r.error().message));
    return {};
  }

  Result<ApiResult, ApiError> call_with_auth(
      HttpMethod method, std::string_view path, const ApiBody& body,
      std::optional<std::string_view> request_id = std::nullopt) const {
    auto stored = get_tokens();
    if (!stored) return err(std::move(stored).error());
    if (!stored->has_value()) return err(ApiError::not_logged_in());
    const TokenPair& pair = **stored;
    if (!acts_for(pair)) return err(ApiError::user_changed());

    std::string token;
    if (is_blank(pair.access_token)) {
      auto fresh = refresh("");
      if (!fresh) return err(std::move(fresh).error());
      token = std::move(*fresh);
    } else if (pair.access_expires_within(now_(), api::kRefreshMargin)) {
      auto fresh = refresh(pair.access_token);
      if (fresh) {
        token = std::move(*fresh);
      } else if (fresh.error().is_retryable() && now_() < pair.access_expires_at) {
        // The server could not refresh right now; the old token still works.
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

  Result<ApiResult, ApiError> post_json(
      std::string_view path, const json::Value& value,
      std::optional<std::string_view> request_id = std::nullopt) const {
    return call_with_auth(HttpMethod::Post, path, ApiBody::Json{value}, request_id);
  }

  // A new access token in place of `stale` (the one that expired or was
  // refused). Reuses a token another caller obtained meanwhile.
  Result<std::string, ApiError> refresh(std::string_view stale) const {
    std::lock_guard guard(*refresh_lock_);
    auto stored = get_tokens();
    if (!stored) return err(std::move(stored).error());
    if (!stored->has_value()) return err(ApiError::not_logged_in());
    const TokenPair& pair = **stored;
    if (!acts_for(pair)) return err(ApiError::user_changed());

    if (!is_blank(pair.access_token) && pair.access_token != stale) return pair.access_token;

    if (is_blank(pair.refresh_token) ||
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
    auto next = api::token_pair_from_json(std::string_view(answer->body));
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

  // Deletes the stored pair and tells every subscriber the sign-in is gone.
  Result<void, ApiError> lose_auth() const {
    std::lock_guard guard(*pair_mutex_);
    return lose_stored();
  }

  AuthEventReceiver subscribe() const { return auth_events_.subscribe(); }

  // Signs in with an e-mail address and a password (POST auth/login, no
  // access token), stores the pair the server issues and looks up the
  // tenant, as the Microsoft exchange does. The password goes into the
  // request body and nowhere else.
  Result<LoginResult, ApiError> login(std::string_view email, std::string_view password,
                                      std::optional<std::string_view> workspace) const {
    const json::Value body = api::login_body(email, password, workspace);
    auto answer = api_.call(HttpMethod::Post, "auth/login", ApiBody::Json{body});
    if (!answer) return err(std::move(answer).error());
    return store_and_look_up_tenant(*answer);
  }

  // Exchanges a Microsoft sign-in code (or a workspace selection) for the
  // agent's token pair, stores it, and looks up the tenant.
  Result<LoginResult, ApiError> exchange_microsoft_login(
      std::optional<std::string_view> code, std::optional<std::string_view> selection_code,
      std::optional<std::string_view> workspace, std::string_view exchange_secret) const {
    const json::Value body =
        api::microsoft_exchange_body(code, selection_code, workspace, exchange_secret);
    auto answer = api_.call(HttpMethod::Post, "auth/microsoft/exchange", ApiBody::Json{body});
    if (!answer) return err(std::move(answer).error());
    return store_and_look_up_tenant(*answer);
  }

  // Undoes the storing of a sign-in that could not be completed, so that
  // the next start does not sign in with it: while its pair is still the
  // stored one, the pair it replaced is put back, or the store emptied. A
  // pair that a later sign-in stored stays. Sends no AuthEvent.
  Result<void, ApiError> undo_sign_in(const LoginResult& result) const {
    std::lock_guard guard(*pair_mutex_);
    auto current = still_stored(result.tokens);
    if (!current) return err(std::move(current).error());
    if (!*current) return {};
    if (result.replaced) return store_pair(*result.replaced);
    auto r = store_->delete_tokens();
    if (!r) return err(ApiError::secret_store(r.error().message));
    return {};
  }

 private:
  // The end of a sign-in request: the token document of its answer stored
  // (the pair it replaces kept in the result), then the tenant looked up
  // with the new access token. A failed lookup, or an answer that is no
  // tenant, leaves the tenant absent. A 2xx lookup answer that is not JSON
  // fails the sign-in, and the storing is undone: kept, the pair would sign
  // the user in at the next start although this sign-in was reported as
  // failed.
  Result<LoginResult, ApiError> store_and_look_up_tenant(const ApiResult& answer) const {
    auto pair = api::token_pair_from_json(std::string_view(answer.body));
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

  static bool is_blank(std::string_view s);

  bool acts_for(const TokenPair& pair) const {
    return !user_ || pair.user_id.value_or(std::string()) == *user_;
  }

  // The helpers below run under pair_mutex_.
  Result<void, ApiError> store_pair(const TokenPair& pair) const {
    auto r = store_->set_tokens(pair);
    if (!r) return err(ApiError::secret_store(r.error().message));
    return {};
  }
  Result<void, ApiError> lose_stored() const {
    auto deleted = store_->delete_tokens();
    if (!deleted) return err(ApiError::secret_store(deleted.error().message));
    auth_events_.send(AuthEvent{});
    return {};
  }
  Result<bool, ApiError> still_stored(const TokenPair& pair) const {
    auto current = get_tokens();
    if (!current) return err(std::move(current).error());
    return current->has_value() && **current == pair;
  }

  // Loses the sign-in that `pair` stands for; a sign-out or another sign-in
  // that came first is left as it is, without an event.
  Result<void, ApiError> lose_auth_of(const TokenPair& pair) const {
    std::lock_guard guard(*pair_mutex_);
    auto current = still_stored(pair);
    if (!current) return err(std::move(current).error());
    if (!*current) return {};
    return lose_stored();
  }

  ApiClient api_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<TicketLock> refresh_lock_;
  // Orders changes of the stored pair: sign-in, sign-out and what a refresh
  // stores once its exchange is over. Never held across a request.
  std::shared_ptr<std::mutex> pair_mutex_;
  AuthEvents auth_events_;
  WallClock now_;
  // Set on a copy made by for_user.
  std::optional<std::string> user_;
};

namespace api {
// Blank after trimming Unicode white space (text that is not UTF-8 is not blank).
bool is_blank_token(std::string_view s);

}  // namespace api

template <SecretStore Store>
bool AuthenticatedApiClient<Store>::is_blank(std::string_view s) {
  return api::is_blank_token(s);
}

}  // namespace tlw
