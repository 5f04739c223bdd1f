#pragma once

// The API client with the signed-in user's tokens in front of it.
//
// Before each authenticated request the stored pair is read; an access token
// that expires within 60 s (or is blank, or cannot be sent) is refreshed at
// "auth/refresh" first, and a 401 answer is followed by one refresh and one
// repeat of the same request (same body, same request id). A refresh that
// fails without a refusal (no answer, a 3xx, 408, 429, 5xx, or a token
// document that cannot be used) leaves the stored pair as it is, and the
// call goes on with the old access token while it is still valid. Refreshes are serialised by one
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
// values in field order is accepted in place of the object. A document
// that is not UTF-8 is refused whole (no byte of a token is replaced), and
// so is a token that is empty or blank, longer than api::kMaxTokenBytes or
// holds a control character (U+0000 to U+001F, U+007F): no header can
// carry it. Errors name the field but never quote the document.
struct TokenPairEnvelope {
  static Result<TokenPair, std::string> read(std::string_view text);
};

namespace api {

inline constexpr Duration kRefreshMargin = std::chrono::seconds(60);
inline constexpr size_t kAuthEventCapacity = 8;

// The token document in a response body; a refused document (or a body
// that is not JSON) is a "client_error". An empty body or "null" reads as {}.
Result<TokenPair, ApiError> token_pair_from_json(std::string_view body);
// The system's UTC wall clock.
UtcTime system_wall_now();

// The body of auth/login: "email" trimmed and lower-cased, "password"
// exactly as typed, and "tenant_slug" trimmed and lower-cased when a
// workspace is named and not blank.
json::Value login_body(std::string_view email, std::string_view password,
                       std::optional<std::string_view> workspace);

// Blank after trimming Unicode white space (text that is not UTF-8 is not blank).
bool is_blank_token(std::string_view s);

}  // namespace api

// The client itself, whatever its token store: what AuthenticatedApiClient
// does, compiled once (auth_client.cpp).
class AuthClient {
 public:
  using WallClock = std::function<UtcTime()>;

  AuthClient(ApiClient api, std::shared_ptr<AnySecretStore> store,
             WallClock now = api::system_wall_now);

  const ApiClient& api() const { return api_; }

  // A copy that acts for `user_id` only: while the stored pair belongs to
  // another user its calls and refreshes fail with ApiError::user_changed()
  // before anything is sent, so nothing made for one user goes out under
  // another user's token, and another user's pair is never refreshed or
  // lost through it. It shares everything else with this client.
  AuthClient for_user(std::string user_id) const;

  // The stored pair, without any validity test (callers apply
  // TokenPair::is_logged_in_at).
  Result<std::optional<TokenPair>, ApiError> stored_tokens() const { return get_tokens(); }
  Result<std::optional<TokenPair>, ApiError> get_tokens() const;
  Result<void, ApiError> set_tokens(const TokenPair& pair) const;
  // Sign-out: forgets the pair without an AuthEvent.
  Result<void, ApiError> delete_tokens() const;

  Result<ApiResult, ApiError> call_with_auth(
      HttpMethod method, std::string_view path, const ApiBody& body,
      std::optional<std::string_view> request_id = std::nullopt) const;

  Result<ApiResult, ApiError> post_json(
      std::string_view path, const json::Value& value,
      std::optional<std::string_view> request_id = std::nullopt) const {
    return call_with_auth(HttpMethod::Post, path, ApiBody::Json{value}, request_id);
  }

  // A new access token in place of `stale` (the one that expired or was
  // refused). Reuses a token another caller obtained meanwhile.
  Result<std::string, ApiError> refresh(std::string_view stale) const;

  AuthEventReceiver subscribe() const { return auth_events_.subscribe(); }

  // Signs in with an e-mail address and a password (POST auth/login, no
  // access token), stores the pair the server issues and looks up the
  // tenant, as the Microsoft exchange does. The password goes into the
  // request body and nowhere else.
  Result<LoginResult, ApiError> login(std::string_view email, std::string_view password,
                                      std::optional<std::string_view> workspace) const;

  // Exchanges a Microsoft sign-in code (or a workspace selection) for the
  // agent's token pair, stores it, and looks up the tenant.
  Result<LoginResult, ApiError> exchange_microsoft_login(
      std::optional<std::string_view> code, std::optional<std::string_view> selection_code,
      std::optional<std::string_view> workspace, std::string_view exchange_secret) const;

  // Undoes the storing of a sign-in that could not be completed, so that
  // the next start does not sign in with it: while its pair is still the
  // stored one, the pair it replaced is put back, or the store emptied. A
  // pair that a later sign-in stored stays. Sends no AuthEvent.
  Result<void, ApiError> undo_sign_in(const LoginResult& result) const;

 protected:
  void bind_to(std::string user_id) { user_ = std::move(user_id); }

 private:
  Result<LoginResult, ApiError> store_and_look_up_tenant(const ApiResult& answer) const;
  bool acts_for(const TokenPair& pair) const;
  Result<void, ApiError> store_pair(const TokenPair& pair) const;
  Result<void, ApiError> lose_stored() const;
  Result<bool, ApiError> still_stored(const TokenPair& pair) const;
  Result<void, ApiError> lose_auth_of(const TokenPair& pair) const;

  ApiClient api_;
  std::shared_ptr<AnySecretStore> store_;
  std::shared_ptr<TicketLock> refresh_lock_;
  // Orders changes of the stored pair: sign-in, sign-out and what a refresh
  // stores once its exchange is over. Never held across a request.
  std::shared_ptr<std::mutex> pair_mutex_;
  AuthEvents auth_events_;
  WallClock now_;
  // Set on a copy made by for_user.
  std::optional<std::string> user_;
};

// The client over a store of a known type, which it hands back (`store()`).
template <SecretStore Store>
class AuthenticatedApiClient : public AuthClient {
 public:
  AuthenticatedApiClient(ApiClient api, std::shared_ptr<Store> store,
                         WallClock now = api::system_wall_now)
      : AuthClient(std::move(api), std::make_shared<SecretStoreOf<Store>>(store), std::move(now)),
        store_(std::move(store)) {}

  const std::shared_ptr<Store>& store() const { return store_; }

  // See AuthClient::for_user.
  AuthenticatedApiClient for_user(std::string user_id) const {
    AuthenticatedApiClient bound = *this;
    bound.bind_to(std::move(user_id));
    return bound;
  }

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace tlw
