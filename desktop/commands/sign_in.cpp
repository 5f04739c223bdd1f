// Password sign-in with its workspace choice, and the completion every
// sign-in ends in.

#include "desktop/commands/sign_in.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/commands/autostart.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/outputs.hpp"
#include "desktop/state.hpp"

namespace tlw::commands {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::commands";
// The record's name as the error texts quote it, e.g. "missing field `email` of struct
// LoginRequest".
constexpr std::string_view kLoginRequest = "struct LoginRequest";

// The setting keys that save_sign_in_settings writes or removes on each completed sign-in.
constexpr std::string_view kSettingEmail = "auth.email";
constexpr std::string_view kSettingTenantSlug = "auth.tenant_slug";
constexpr std::string_view kSettingTenantName = "auth.tenant_name";

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// For example, an email of 42 gives "invalid type for field `email` of struct LoginRequest:
// expected a string, found a non-negative integer".
ArgError field_mismatch(std::string_view field, std::string_view expected, const json::Value& found) {
  return ArgError{false, "invalid type for field `" + std::string(field) + "` of " +
                             std::string(kLoginRequest) + ": expected " + std::string(expected) +
                             ", found " + describe_json(found)};
}

// The page's form, or the positional one; a password never reaches an
// error text (describe_json names types only).
Result<LoginRequest, ArgError> read_request(const json::Value& value) {
  const json::Value* workspace = nullptr;
  const json::Value* email = nullptr;
  const json::Value* password = nullptr;
  if (value.is_array()) {
    // The positional form takes exactly three elements; two give "invalid length 2, expected
    // struct LoginRequest with 3 elements".
    if (value.size() != 3) {
      return err(ArgError{false, "invalid length " + std::to_string(value.size()) +
                                     ", expected " + std::string(kLoginRequest) +
                                     " with 3 elements"});
    }
    workspace = &value[0];
    email = &value[1];
    password = &value[2];
  } else if (value.is_object()) {
    workspace = json::get(value, "workspace");
    email = json::get(value, "email");
    password = json::get(value, "password");
    // In the object form only email and password must be present, and email is checked first;
    // workspace may be left out.
    for (auto [name, field] : {std::pair{"email", email}, std::pair{"password", password}}) {
      if (field == nullptr) {
        return err(ArgError{false, "missing field `" + std::string(name) + "` of " +
                                       std::string(kLoginRequest)});
      }
    }
  } else {
    // Anything other than an array or object, e.g. a string, gives "expected struct LoginRequest,
    // found a string".
    return err(mismatch(kLoginRequest, value));
  }

  LoginRequest request;
  // A null or absent workspace leaves the optional empty; this is also how the array form's first
  // element may be null.
  if (workspace != nullptr && !workspace->is_null()) {
    if (!workspace->is_string()) return err(field_mismatch("workspace", "a string or null", *workspace));
    request.workspace = workspace->get<std::string>();
  }
  // The types are checked only after presence; email is tested before password.
  if (!email->is_string()) return err(field_mismatch("email", "a string", *email));
  if (!password->is_string()) return err(field_mismatch("password", "a string", *password));
  request.email = email->get<std::string>();
  request.password = password->get<std::string>();
  return request;
}

// Each write stands alone: a failed one leaves that setting as it was and
// does not hold up the sign-in.
void save_sign_in_settings(store::SqliteStore& store, const LoginResult& result,
                           std::string_view requested_workspace,
                           std::optional<std::string_view> email) {
  // Without an email the stored one is removed, so an earlier sign-in's address does not remain;
  // with one, it is stored trimmed and lowercased.
  if (email) {
    (void)store.put(kSettingEmail, text::to_lower(text::trim(*email)));
  } else {
    (void)store.remove(kSettingEmail);
  }
  // The server's tenant slug wins; otherwise the requested workspace is lowercased, so a request
  // of "Acme" with no tenant stores "acme" and an empty one removes the key.
  const std::string slug =
      result.tenant ? result.tenant->slug : text::to_lower(requested_workspace);
  if (slug.empty()) {
    (void)store.remove(kSettingTenantSlug);
  } else {
    (void)store.put(kSettingTenantSlug, slug);
  }
  // The name comes only from the server's tenant; without one the old name is removed.
  if (result.tenant) {
    (void)store.put(kSettingTenantName, result.tenant->name);
  } else {
    (void)store.remove(kSettingTenantName);
  }
}

}  // namespace

// ---- records -----------------------------------------------------------------------

Result<LoginRequest, ArgError> ArgKind<LoginRequest>::read(const json::Value* value) {
  // An absent argument is reported as missing; any present value goes through read_request.
  if (value == nullptr) return err(ArgError{true, {}});
  return read_request(*value);
}

Result<WorkspaceChoice, std::string> WorkspaceChoice::from_json(const json::Value& value) {
  // One field order serves both forms: the array's positions and the object's keys.
  constexpr std::string_view kFields[] = {"tenant_id", "tenant_slug", "tenant_name"};
  const json::Value* found[3] = {};
  if (value.is_array()) {
    if (value.size() != 3) {
      return err("invalid length " + std::to_string(value.size()) +
                 ", expected struct WorkspaceChoice with 3 elements");
    }
    for (size_t i = 0; i < 3; ++i) found[i] = &value[i];
  } else if (value.is_object()) {
    for (size_t i = 0; i < 3; ++i) {
      found[i] = json::get(value, kFields[i]);
      // The first missing key, in field order, fails the whole choice.
      if (found[i] == nullptr) return err(json::missing_field(kFields[i]));
    }
  } else {
    return err("invalid type: " + describe_json(value) + ", expected struct WorkspaceChoice");
  }
  std::string texts[3];
  for (size_t i = 0; i < 3; ++i) {
    // All three must be strings; empty strings pass.
    if (!found[i]->is_string()) return err(json::wrong_type(kFields[i], "a string"));
    texts[i] = found[i]->get<std::string>();
  }
  return WorkspaceChoice{std::move(texts[0]), std::move(texts[1]), std::move(texts[2])};
}

json::Ordered WorkspaceChoice::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["tenant_id"] = tenant_id;
  o["tenant_slug"] = tenant_slug;
  o["tenant_name"] = tenant_name;
  return o;
}

json::Ordered LoginOutcome::to_json() const {
  json::Ordered o = json::Ordered::object();
  // The signed-in answer carries only the status; the two choice statuses fall through to add the
  // list.
  switch (status) {
    case Status::SignedIn: o["status"] = "signed_in"; return o;
    case Status::ChooseWorkspace: o["status"] = "choose_workspace"; break;
    case Status::ChooseMicrosoftWorkspace: o["status"] = "choose_microsoft_workspace"; break;
  }
  json::Ordered list = json::Ordered::array();
  for (const auto& w : workspaces) list.push_back(w.to_json());
  o["workspaces"] = std::move(list);
  // Only the Microsoft choice adds the code and the secret.
  if (status == Status::ChooseMicrosoftWorkspace) {
    o["selection_code"] = selection_code;
    o["exchange_secret"] = exchange_secret;
  }
  return o;
}

std::optional<std::vector<WorkspaceChoice>> workspaces_from_details(const json::Value* value) {
  // An absent or non-array value gives none; an empty array gives an empty list, which login
  // treats as no choice to offer.
  if (value == nullptr || !value->is_array()) return std::nullopt;
  std::vector<WorkspaceChoice> out;
  out.reserve(value->size());
  for (const auto& element : *value) {
    auto choice = WorkspaceChoice::from_json(element);
    if (!choice) return std::nullopt;  // no partial list
    out.push_back(std::move(choice).value());
  }
  return out;
}

bool is_workspace_required(const ApiError& error) {
  // All three must hold: status 409, object details, and a string reason equal to
  // "workspace_required".
  if (error.status != 409 || !error.details.is_object()) return false;
  const json::Value* reason = json::get(error.details, "reason");
  return reason != nullptr && reason->is_string() && reason->get<std::string>() == "workspace_required";
}

// ---- finish_login --------------------------------------------------------------------

Result<LoginOutcome, std::string> finish_login(AppHandle& app, AppState& s, const LoginResult& result,
                                               std::string_view requested_workspace,
                                               std::optional<std::string_view> email) {
  const std::optional<std::string>& user = result.tokens.user_id;
  if (!user || user->empty()) {
    // The pair this sign-in stored must not sign anybody in at the next start.
    (void)s.api.undo_sign_in(result);
    return err(std::string(kNoUserId));
  }

  // The settings are written before the lock is taken, and their failures are ignored.
  save_sign_in_settings(s.store, result, requested_workspace, email);

  {
    auto rt = s.tracking.lock();
    const UtcTime now = s.clock.wall_now();
    const MonoInstant mono = s.clock.mono_now();
    if (rt->engine.is_tracking()) {
      // A session still open (a page that missed the sign-out, a second
      // sign-in) ends, and is recorded, under the user who started it before
      // the next user takes over.
      apply_outputs(s, *rt, rt->engine.stop(StopCause::Close, now, mono), std::nullopt);
    }
    s.recover_open_sessions(*rt, *user);
    // The policy goes back to defaults before the new user is signed in; the engine gets it
    // combined with the stored reminder at the same now.
    rt->policy = DesktopPolicy::defaults();
    rt->engine.set_policy(engine_policy_for(rt->policy, state::reminder_from_kv(s.store)), now);
    rt->sign_in(*user);
  }

  // The wake-ups come after the lock is released.
  s.flush_wake.notify();
  s.policy_wake.notify();
  // A failed start-at-login default is only logged; the sign-in still succeeds.
  if (auto applied = apply_autostart_default(s.store, app); !applied) {
    log::warn(kTarget, "[Autostart] event=initial_enable_failed", {{"error", applied.error()}});
  }
  log::info(kTarget, "[Auth] event=login_ok");
  return LoginOutcome::signed_in();
}

// ---- "login" -------------------------------------------------------------------------

Answer login(AppHandle& app, AppState& s, LoginRequest request) {
  // The password is taken as typed: a password of blanks is a password.
  if (text::trim(request.email).empty() || request.password.empty()) {
    // The email is tested after trimming, so blanks alone count as empty; the password must only
    // be non-empty.
    return err(std::string(kEnterEmailAndPassword));
  }
  // A blank workspace is sent as none.
  const std::string workspace = request.workspace ? trimmed(*request.workspace) : std::string();

  auto signed_in = s.api.login(request.email, request.password,
                               workspace.empty() ? std::nullopt
                                                 : std::optional<std::string_view>(workspace));
  if (!signed_in) {
    const ApiError& e = signed_in.error();
    // Only a workspace-required refusal with a readable, non-empty list becomes a choice answer;
    // any other refusal returns the server's message as the error.
    if (is_workspace_required(e)) {
      auto choices = workspaces_from_details(json::get(e.details, "workspaces"));
      if (choices && !choices->empty()) {
        LoginOutcome outcome;
        outcome.status = LoginOutcome::Status::ChooseWorkspace;
        outcome.workspaces = std::move(*choices);
        return outcome.to_json();
      }
    }
    return err(e.message);
  }

  // The email is passed as typed; save_sign_in_settings trims and lowercases it before storing.
  auto done = finish_login(app, s, *signed_in, workspace, request.email);
  if (!done) return err(std::move(done).error());
  return done->to_json();
}

}  // namespace tlw::commands
