// Microsoft sign-in through the user's browser. The first step listens on
// 127.0.0.1, asks the service for the Microsoft page, opens it and waits
// for the browser to come back with a code; the second step trades a
// selection code for the workspace the user picked. Nothing of the code,
// the selection code or the exchange secret is logged.

#include <string>
#include <utility>

#include "base/text.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/commands/sign_in.hpp"
#include "desktop/state.hpp"
#include "shell/opener.hpp"

namespace tlw::commands {
namespace {

constexpr std::string_view kChooseWorkspace = "Choose the workspace you want to open.";
constexpr std::string_view kRequestExpired = "This Microsoft sign-in request expired. Please start again.";
constexpr std::string_view kNoCode = "Microsoft did not return a sign-in code.";
constexpr std::string_view kCannotOpenBrowser = "Cannot open the browser: ";

Answer outcome_of(Result<LoginOutcome, std::string> done) {
  if (!done) return err(std::move(done).error());
  return done->to_json();
}

// The start answer; an empty body or "null" reads as an object without the
// address.
Result<MicrosoftStartResponse, std::string> read_start(const ApiResult& answer) {
  const std::string_view body = text::is_valid_utf8(answer.body) ? text::trim(answer.body) : answer.body;
  return MicrosoftStartResponse::from_json(body == "null" ? std::string_view("{}") : body);
}

Answer first_step(AppHandle& app, AppState& s, Duration callback_wait) {
  // Bound before the service hears of it, so the browser finds it listening;
  // closed whenever this returns, on every path.
  auto receiver = LoopbackReceiver::bind();
  if (!receiver) return err(receiver.error().message);
  auto made = api::new_exchange_secret();
  if (!made) return err(made.error().message);
  const std::string secret = std::move(*made);

  json::Ordered body = json::Ordered::object();
  body["client"] = "desktop";
  body["return_to"] = nullptr;
  body["desktop_redirect_uri"] = receiver->redirect_uri();
  body["exchange_secret"] = secret;
  const std::string body_text = json::compact(body);
  auto started = s.api.api().call(HttpMethod::Post, "auth/microsoft/start",
                                  ApiBody::JsonText{body_text});
  if (!started) return err(started.error().message);
  auto start = read_start(*started);
  if (!start) return err(std::move(start).error());

  // The address comes from the network: only a secure page goes to the
  // browser (plain http only to this machine).
  const std::string& address = start->authorization_url;
  if (!shell::is_secure_url(address)) {
    return err(std::string(kCannotOpenBrowser) + "the sign-in address is not a secure (https) address");
  }
  if (auto opened = app.open_url(address); !opened) {
    return err(std::string(kCannotOpenBrowser) + opened.error());
  }

  auto callback = std::move(*receiver).receive(callback_wait);
  if (!callback) return err(callback.error().message);
  if (callback->error) return err(microsoft_sso::error_message(*callback->error));
  if (!callback->code) return err(std::string(kNoCode));

  auto exchanged = s.api.exchange_microsoft_login(*callback->code, std::nullopt, std::nullopt, secret);
  if (!exchanged) {
    const ApiError& e = exchanged.error();
    if (is_workspace_required(e)) {
      auto choices = workspaces_from_details(json::get(e.details, "workspaces"));
      const json::Value* selection = json::get(e.details, "selection_code");
      if (choices && !choices->empty() && selection != nullptr && selection->is_string()) {
        LoginOutcome outcome;
        outcome.status = LoginOutcome::Status::ChooseMicrosoftWorkspace;
        outcome.workspaces = std::move(*choices);
        outcome.selection_code = selection->get<std::string>();
        outcome.exchange_secret = secret;
        return outcome.to_json();
      }
    }
    return err(e.message);
  }
  return outcome_of(finish_login(app, s, *exchanged, "", std::nullopt));
}

Answer second_step(AppHandle& app, AppState& s, const std::optional<std::string>& workspace,
                   const std::string& selection_code, const std::optional<std::string>& exchange_secret) {
  const std::string_view picked = workspace ? text::trim(*workspace) : std::string_view();
  if (picked.empty()) return err(std::string(kChooseWorkspace));
  const std::string slug = text::to_lower(picked);
  if (!exchange_secret || exchange_secret->empty()) return err(std::string(kRequestExpired));

  // A second 409 is an answer like any other failure here: the choice was made.
  auto exchanged = s.api.exchange_microsoft_login(std::nullopt, selection_code, slug, *exchange_secret);
  if (!exchanged) return err(exchanged.error().message);
  return outcome_of(finish_login(app, s, *exchanged, slug, std::nullopt));
}

}  // namespace

Answer microsoft_login_waiting(AppHandle& app, AppState& s, std::optional<std::string> workspace,
                               std::optional<std::string> selection_code,
                               std::optional<std::string> exchange_secret, Duration callback_wait) {
  if (selection_code) return second_step(app, s, workspace, *selection_code, exchange_secret);
  return first_step(app, s, callback_wait);
}

Answer microsoft_login(AppHandle& app, AppState& s, std::optional<std::string> workspace,
                       std::optional<std::string> selection_code,
                       std::optional<std::string> exchange_secret) {
  return microsoft_login_waiting(app, s, std::move(workspace), std::move(selection_code),
                                 std::move(exchange_secret), kMicrosoftCallbackWait);
}

}  // namespace tlw::commands
