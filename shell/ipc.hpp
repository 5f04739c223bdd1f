#pragma once

// The page -> native half of the bridge. The page calls
// window.webkit.messageHandlers.tlw.postMessage({cmd, args}); the promise it
// gets resolves with {"ok": value} or {"err": "text"}, which the page's
// bridge turns into a resolved value or a rejection with the bare text.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tlw::shell {

// One call from a page.
struct Invocation {
  std::string command;
  json::Value args = json::Value::object();  // always an object
  std::string window;                        // label of the calling window
};

// Sends the one answer of an invocation back to the page. Copies share the
// answer: the first resolve or reject wins, later ones do nothing. Usable
// from any thread. When the last copy goes away unanswered, the page's call
// is rejected, so that no call is left pending by mistake (a call that
// restarts the process never gets there).
class Responder {
 public:
  // `deliver` receives the envelope's JSON text, once, on any thread.
  explicit Responder(std::function<void(std::string envelope)> deliver);

  void resolve(const json::Value& value) const;
  // The same for a value whose objects keep their members in field order
  // (records the page reads as written).
  void resolve_ordered(const json::Ordered& value) const;
  void reject(std::string_view text) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The handler sees every allowed invocation on the main thread. It answers
// true when it knows the command (and has taken over the answer), false
// otherwise; the shell then rejects the call with command_not_found().
using InvokeHandler = std::function<bool(const Invocation&, const Responder&)>;

std::string command_not_found(std::string_view command);

// The rejections of a known command whose values cannot be read: a required
// argument is missing; an argument has the wrong JSON type (`mismatch` says
// what was expected and what came, never the value itself); the command
// needs the application state before it is registered.
std::string missing_argument(std::string_view command, std::string_view key);
std::string invalid_argument(std::string_view command, std::string_view key,
                             std::string_view mismatch);
std::string missing_state(std::string_view command);

// Envelopes, as JSON text.
std::string ok_envelope(const json::Value& value);
std::string ok_envelope_ordered(const json::Ordered& value);
std::string err_envelope(std::string_view text);

// Reads a message posted by a page ({cmd, args}). A missing or null `args`
// is an empty object; anything else that is not an object is refused.
Result<Invocation, std::string> parse_invocation(std::string_view message_json);

}  // namespace tlw::shell
