/*
 * Turns each shell invocation into one command run. route() looks the name up in the table and
 * runs the body through run_guarded, which turns an exception into a fixed text. answer() then
 * resolves or rejects the responder. Main-thread commands run inline; the others become tasks on
 * the state's worker pool, or on the router's own early pool before attach(). The ArgKind readers
 * turn JSON arguments into typed values. Their ArgError tells a missing key from a wrong type, and
 * detail::argument_error turns that into the shell's error text. The read_app and read_state
 * helpers refuse a call that lacks its handle or state.
 */
#include "desktop/commands/router.hpp"

#include <exception>
#include <utility>

#include "desktop/state.hpp"

namespace tlw::commands {
namespace {

// What the page hears when a body ends in an exception instead of an answer
// (nothing of the exception is passed on: it may quote an argument).
constexpr std::string_view kUnexpectedFailure = "The command failed unexpectedly.";

// Only exceptions derived from std::exception are caught; their message is dropped.
Answer run_guarded(const Command& command, const Call& call) {
  try {
    return command.run(call);
  } catch (const std::exception&) {
    return err(std::string(kUnexpectedFailure));
  }
}

// A value resolves the call with the ordered JSON; an error rejects it with the text as it stands.
void answer(const shell::Responder& responder, Answer answer) {
  if (answer) {
    responder.resolve_ordered(*answer);
  } else {
    responder.reject(answer.error());
  }
}

}  // namespace

// ---- argument kinds ---------------------------------------------------------------

std::string describe_json(const json::Value& value) {
  // Only the kind of value is named, never its content. A signed-stored integer of 0 or more is
  // described like an unsigned one, so 5 reads "a non-negative integer" either way and -3 reads "a
  // negative integer".
  switch (value.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return "a boolean";
    case json::Value::value_t::number_unsigned: return "a non-negative integer";
    case json::Value::value_t::number_integer:
      return value.get<int64_t>() < 0 ? "a negative integer" : "a non-negative integer";
    case json::Value::value_t::number_float: return "a number with a fraction or exponent";
    case json::Value::value_t::string: return "a string";
    case json::Value::value_t::array: return "a list";
    case json::Value::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

// For example, a string expected and 42 found gives "expected a string, found a non-negative
// integer".
ArgError mismatch(std::string_view expected, const json::Value& found) {
  return ArgError{false, "expected " + std::string(expected) + ", found " + describe_json(found)};
}

Result<std::string, ArgError> ArgKind<std::string>::read(const json::Value* value) {
  // An absent key is marked missing with an empty text, so argument_error picks the shell's
  // missing-argument text.
  if (value == nullptr) return err(ArgError{true, {}});
  if (!value->is_string()) return err(mismatch("a string", *value));
  return value->get<std::string>();
}

Result<std::optional<std::string>, ArgError> ArgKind<std::optional<std::string>>::read(
    const json::Value* value) {
  // An absent key and an explicit null both give an empty optional; only a value of another type
  // fails.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return err(mismatch("a string or null", *value));
  return std::optional<std::string>(value->get<std::string>());
}

Result<bool, ArgError> ArgKind<bool>::read(const json::Value* value) {
  if (value == nullptr) return err(ArgError{true, {}});
  if (!value->is_boolean()) return err(mismatch("a boolean", *value));
  return value->get<bool>();
}

Result<std::optional<uint64_t>, ArgError> ArgKind<std::optional<uint64_t>>::read(
    const json::Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<uint64_t>();
  // The reader keeps non-negative integers unsigned; one beyond 64 bits,
  // or written with a fraction or an exponent, arrives as a float.
  if (value->is_number_unsigned()) return std::optional<uint64_t>(value->get<uint64_t>());
  // A non-negative value held as signed is converted; a negative one such as -1 falls through to
  // the error.
  if (value->is_number_integer() && value->get<int64_t>() >= 0) {
    return std::optional<uint64_t>(static_cast<uint64_t>(value->get<int64_t>()));
  }
  return err(mismatch("a non-negative integer of at most 64 bits or null", *value));
}

Result<std::vector<std::string>, ArgError> ArgKind<std::vector<std::string>>::read(
    const json::Value* value) {
  if (value == nullptr) return err(ArgError{true, {}});
  if (!value->is_array()) return err(mismatch("a list of strings", *value));
  std::vector<std::string> out;
  out.reserve(value->size());
  // The first element that is not a string stops the read, e.g. ["a", 3] reports "found a
  // non-negative integer at index 1".
  for (size_t i = 0; i < value->size(); ++i) {
    const json::Value& element = (*value)[i];
    if (!element.is_string()) {
      return err(ArgError{false, "expected a list of strings, found " + describe_json(element) +
                                     " at index " + std::to_string(i)});
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

namespace detail {

Result<AppHandle*, std::string> read_app(const Call& call) {
  // The handle is given when the router is made; a router without one has
  // no application to reach, like a missing state.
  if (call.app == nullptr) return err(shell::missing_state(call.command));
  // The raw pointer is handed out; the router's shared_ptr keeps the handle alive while the call
  // runs.
  return call.app;
}

Result<AppState*, std::string> read_state(const Call& call) {
  if (call.state == nullptr) return err(shell::missing_state(call.command));
  return call.state;
}

std::string argument_error(const Call& call, std::string_view key, const ArgError& e) {
  // The missing flag alone decides which shell text is used; the mismatch text is used only when
  // it is false.
  if (e.missing) return shell::missing_argument(call.command, key);
  return shell::invalid_argument(call.command, key, e.mismatch);
}

}  // namespace detail

// ---- the router ---------------------------------------------------------------------

const Command* find_command(std::string_view name) {
  // Linear scan with exact comparison; with duplicate names, the first entry in the table wins.
  for (const Command& command : command_table()) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

Router::Router(std::shared_ptr<AppHandle> app) : app_(std::move(app)), early_("tlw-command", 2) {}

Router::~Router() = default;

// The atomic lets route() on any thread read the pointer while the setup step stores it.
void Router::attach(AppState& state) { state_.store(&state); }

bool Router::route(const shell::Invocation& invocation, const shell::Responder& responder) {
  const Command* command = find_command(invocation.command);
  if (command == nullptr) return false;
  // Loaded once per call: a task queued while this is null runs with a null state even if attach()
  // happens before it starts.
  AppState* state = state_.load();

  // The answer is given before route() returns.
  if (command->runs == Runs::Main) {
    const Call call{command->name, invocation.args, app_.get(), state};
    answer(responder, run_guarded(*command, call));
    return true;
  }

  // The task owns copies of everything it reads: the invocation is gone
  // when route() returns.
  auto task = [command, args = invocation.args, app = app_, state, responder] {
    const Call call{command->name, args, app.get(), state};
    answer(responder, run_guarded(*command, call));
  };
  // After attach() every asynchronous task goes to the state's workers; the early pool serves only
  // those routed before it.
  if (state != nullptr) {
    state->workers.spawn(std::move(task));
  } else {
    early_.spawn(std::move(task));
  }
  return true;
}

}  // namespace tlw::commands
