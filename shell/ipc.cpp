/*
 * Implements the answering side of page invocations. All copies of a Responder share one State,
 * whose atomic flag lets the first resolve, resolve_ordered or reject deliver its envelope and
 * turns every later call into a no-op. When the last copy is dropped, State's destructor rejects a
 * call that is still unanswered. The helpers build the fixed rejection texts and the {"ok": ...}
 * and {"err": ...} JSON envelopes, and parse_invocation checks the shape of a posted message.
 */
#include "shell/ipc.hpp"

#include <atomic>

namespace tlw::shell {

struct Responder::State {
  std::function<void(std::string)> deliver;
  std::atomic<bool> answered{false};

  // True only for the first caller, across threads, because exchange reads and sets the flag in
  // one step.
  bool claim() { return !answered.exchange(true); }

  ~State() {
    // Runs on whichever thread drops the last copy, so deliver can be called from there too.
    if (claim()) deliver(err_envelope("the command ended without an answer"));
  }
};

Responder::Responder(std::function<void(std::string envelope)> deliver)
    : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

// Every answer path claims first, so a resolve after a reject, or the destructor after either,
// sends nothing.
void Responder::resolve(const json::Value& value) const {
  if (state_->claim()) state_->deliver(ok_envelope(value));
}

void Responder::resolve_ordered(const json::Ordered& value) const {
  if (state_->claim()) state_->deliver(ok_envelope_ordered(value));
}

void Responder::reject(std::string_view text) const {
  if (state_->claim()) state_->deliver(err_envelope(text));
}

bool Responder::answered() const { return state_->answered.load(); }

// For example, command_not_found("open") gives "command open not found".
std::string command_not_found(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string missing_argument(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " is missing the argument " + std::string(key);
}

std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view mismatch) {
  return "command " + std::string(command) + " got an invalid argument " + std::string(key) + ": " +
         std::string(mismatch);
}

std::string missing_state(std::string_view command) {
  return "command " + std::string(command) +
         " needs the application state `state`, which is not registered yet";
}

std::string ok_envelope(const json::Value& value) {
  json::Value env = json::Value::object();
  env["ok"] = value;
  return json::compact(env);
}

std::string ok_envelope_ordered(const json::Ordered& value) {
  json::Ordered env = json::Ordered::object();
  env["ok"] = value;
  return json::compact(env);
}

std::string err_envelope(std::string_view text) {
  json::Value env = json::Value::object();
  env["err"] = std::string(text);
  return json::compact(env);
}

Result<Invocation, std::string> parse_invocation(std::string_view message_json) {
  const auto doc = json::parse(message_json);
  // Unparseable text and a non-object document such as "[1]" both fail here; {"cmd": 5} fails at
  // the next check.
  if (!doc || !doc->is_object()) return err(std::string("invalid invocation: not an object"));
  const auto cmd = json::get_string(*doc, "cmd");
  if (!cmd) return err(std::string("invalid invocation: `cmd` must be a string"));
  Invocation inv;
  inv.command = *cmd;
  const auto* args = json::get(*doc, "args");
  if (args != nullptr && !args->is_null()) {
    if (!args->is_object()) return err(std::string("invalid invocation: `args` must be an object"));
    inv.args = *args;
  }
  return inv;
}

}  // namespace tlw::shell
