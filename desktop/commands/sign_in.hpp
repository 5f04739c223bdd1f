#pragma once

// What the sign-in commands share: the argument of "login", the answer of
// "login" and "microsoft_login", the workspaces a refused sign-in offers,
// and finish_login, the end of every sign-in once the server has issued a
// token pair and it is stored.
//
//   auto r = s.api.login(email, password, workspace);       // pair stored
//   if (!r && is_workspace_required(r.error())) ...          // offer the list
//   auto done = finish_login(app, s, *r, workspace, email);  // settings, runtime
//
// Nothing here keeps, logs or echoes a password, code or secret.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "desktop/commands/app.hpp"
#include "desktop/commands/command.hpp"
#include "net/api.hpp"
#include "net/microsoft_sso.hpp"
#include "net/sign_in.hpp"

namespace tlw {
class AppState;
}

namespace tlw::commands {

inline constexpr std::string_view kEnterEmailAndPassword = "Please enter your email and password.";
inline constexpr std::string_view kNoUserId = "The server did not return a user id.";
// How long the first Microsoft step waits for the browser to come back,
// counted from the moment the browser was opened.
inline constexpr Duration kMicrosoftCallbackWait = std::chrono::seconds(180);

// The argument of "login": an object {"workspace"?, "email", "password"} or
// the array [workspace or null, email, password].
struct LoginRequest {
  std::optional<std::string> workspace;
  std::string email;
  std::string password;
};

template <>
struct ArgKind<LoginRequest> {
  // The error texts name fields and types, never a value.
  static Result<LoginRequest, ArgError> read(const json::Value* value);
};

// One workspace of the account, as offered for choice.
struct WorkspaceChoice {
  std::string tenant_id;
  std::string tenant_slug;
  std::string tenant_name;

  // An object with the three texts (other keys ignored), or an array of
  // exactly three texts in field order.
  static Result<WorkspaceChoice, std::string> from_json(const json::Value& value);
  json::Ordered to_json() const;

  friend bool operator==(const WorkspaceChoice&, const WorkspaceChoice&) = default;
};

// The answer of a sign-in command.
struct LoginOutcome {
  enum class Status { SignedIn, ChooseWorkspace, ChooseMicrosoftWorkspace };

  Status status = Status::SignedIn;
  std::vector<WorkspaceChoice> workspaces;
  std::string selection_code;   // Microsoft choice only
  std::string exchange_secret;  // Microsoft choice only

  static LoginOutcome signed_in() { return {}; }
  // {"status":"signed_in"}, {"status":"choose_workspace","workspaces":[...]},
  // or the Microsoft form with "selection_code" and "exchange_secret".
  json::Ordered to_json() const;
};

// The workspaces in the member "workspaces" of a refused sign-in's details
// (null: absent), in order; none when it is not an array or any element
// does not read.
std::optional<std::vector<WorkspaceChoice>> workspaces_from_details(const json::Value* value);

// A 409 whose details carry "reason": "workspace_required" exactly.
bool is_workspace_required(const ApiError& error);

// Makes a sign-in whose pair is stored visible to the agent: the settings
// "auth.email", "auth.tenant_slug" and "auth.tenant_name", the runtime of a
// fresh sign-in for the pair's user (a session still open is first stopped
// and recorded under the user who owned it), the flush and policy loops
// woken, and the first start-at-login default. A pair without a user id (or
// with an empty one) fails with kNoUserId, and the storing of that pair is
// undone (the pair it replaced put back, if any), so that no half sign-in
// is restored at the next start.
Result<LoginOutcome, std::string> finish_login(AppHandle& app, AppState& s, const LoginResult& result,
                                               std::string_view requested_workspace,
                                               std::optional<std::string_view> email);

// "microsoft_login" with the wait for the browser given (the command uses
// kMicrosoftCallbackWait).
Answer microsoft_login_waiting(AppHandle& app, AppState& s, std::optional<std::string> workspace,
                               std::optional<std::string> selection_code,
                               std::optional<std::string> exchange_secret, Duration callback_wait);

}  // namespace tlw::commands
