#pragma once

// One entry of the command table and the machinery that binds a body to it.
//
// A body is a plain function. Its parameters say what it needs, in table
// order: first the context values (`AppHandle&` for the application handle,
// `AppState&` for the registered state), then one parameter per argument,
// whose type is the argument's kind:
//
//   std::string                  text (required; null is refused)
//   std::optional<std::string>   optional text (absent or null: none)
//   bool                         boolean
//   std::optional<uint64_t>      optional count (a non-negative integer)
//   std::vector<std::string>     list of texts
//
// Another kind is added by specialising ArgKind<T> (next to the body that
// reads it). The table names the argument keys in the same order:
//
//   command<start_task>("start_task", Runs::Async, "taskId", "comment")
//
// which checks at compile time that there is one key per argument. A body
// answers a JSON value (objects keep their members in the order written) or
// an error text; build an error with `err(...)`, never by returning a
// string, which would be taken for a JSON string value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/commands/app.hpp"

namespace tlw {
class AppState;
}

namespace tlw::commands {

using Answer = Result<json::Ordered, std::string>;

// Where a command runs: on the thread that delivers the invocation (the
// shell's main thread), or on the worker pool.
enum class Runs { Main, Async };

// One invocation as a body's values are read from it.
struct Call {
  std::string_view command;
  const json::Value& args;  // an object
  AppHandle* app = nullptr;
  AppState* state = nullptr;  // null until registered
};

struct Command {
  std::string_view name;
  Runs runs = Runs::Main;
  // The argument keys in the order the body takes them (what the page must
  // send; tests/page holds the page's table to them).
  std::vector<std::string_view> keys;
  // Reads the context values and arguments in order and runs the body; an
  // unreadable value answers its error and the body does not run.
  std::function<Answer(const Call&)> run;
};

// Why an argument could not be read.
struct ArgError {
  bool missing = false;  // required and absent
  std::string mismatch;  // otherwise: "expected ..., found ..."
};

// "null", "a boolean", "a string", ...: what a value is, never the value.
std::string describe_json(const json::Value& value);
ArgError mismatch(std::string_view expected, const json::Value& found);

// How an argument of type T is read; `value` is null when the key is absent.
template <class T>
struct ArgKind;

template <>
struct ArgKind<std::string> {
  static Result<std::string, ArgError> read(const json::Value* value);
};
template <>
struct ArgKind<std::optional<std::string>> {
  static Result<std::optional<std::string>, ArgError> read(const json::Value* value);
};
template <>
struct ArgKind<bool> {
  static Result<bool, ArgError> read(const json::Value* value);
};
template <>
struct ArgKind<std::optional<uint64_t>> {
  static Result<std::optional<uint64_t>, ArgError> read(const json::Value* value);
};
template <>
struct ArgKind<std::vector<std::string>> {
  static Result<std::vector<std::string>, ArgError> read(const json::Value* value);
};

namespace detail {

// The context values; a body parameter of any other type is an argument.
template <class P>
struct Context : std::false_type {};
template <>
struct Context<AppHandle&> : std::true_type {};
template <>
struct Context<AppState&> : std::true_type {};

template <class F>
struct Signature;
template <class... P>
struct Signature<Answer (*)(P...)> {
  static constexpr size_t arguments = (0 + ... + (Context<P>::value ? 0 : 1));
};

// A read value until the body is called: context values as pointers.
template <class P>
struct Held {
  std::optional<std::remove_cvref_t<P>> value;
  P take() { return std::move(*value); }
};
template <class C>
requires Context<C&>::value struct Held<C&> {
  C* value = nullptr;
  C& take() { return *value; }
};

Result<AppHandle*, std::string> read_app(const Call& call);
Result<AppState*, std::string> read_state(const Call& call);
std::string argument_error(const Call& call, std::string_view key, const ArgError& e);

template <class P, size_t N>
bool read_one(const Call& call, const std::array<std::string_view, N>& keys, size_t& next_key,
              Held<P>& out, std::string& error) {
  if constexpr (Context<P>::value) {
    auto context = [&] {
      if constexpr (std::is_same_v<P, AppHandle&>) {
        return read_app(call);
      } else {
        return read_state(call);
      }
    }();
    if (!context) {
      error = std::move(context).error();
      return false;
    }
    out.value = *context;
    return true;
  } else {
    const std::string_view key = keys[next_key++];
    const json::Value* value = call.args.is_object() ? json::get(call.args, key) : nullptr;
    auto read = ArgKind<std::remove_cvref_t<P>>::read(value);
    if (!read) {
      error = argument_error(call, key, read.error());
      return false;
    }
    out.value.emplace(std::move(read).value());
    return true;
  }
}

template <auto Body, class... P, size_t N, size_t... I>
Answer read_and_run(const Call& call, const std::array<std::string_view, N>& keys,
                    std::index_sequence<I...> /*unused*/) {
  std::tuple<Held<P>...> held;
  [[maybe_unused]] std::string error;
  [[maybe_unused]] size_t next_key = 0;
  // Left to right, stopping at the first value that cannot be read.
  const bool ok = (read_one<P>(call, keys, next_key, std::get<I>(held), error) && ...);
  if (!ok) return err(std::move(error));
  return Body(std::get<I>(held).take()...);
}

template <auto Body, class... P, size_t N>
Answer bind_body(Answer (* /*signature*/)(P...), const Call& call,
                 const std::array<std::string_view, N>& keys) {
  return read_and_run<Body, P...>(call, keys, std::index_sequence_for<P...>{});
}

}  // namespace detail

// A table entry for `Body` with its argument keys in order.
template <auto Body, class... Keys>
Command command(std::string_view name, Runs runs, Keys... keys) {
  static_assert(detail::Signature<decltype(Body)>::arguments == sizeof...(Keys),
                "name one key per argument of the body, in order");
  const std::array<std::string_view, sizeof...(Keys)> key_list{std::string_view(keys)...};
  return Command{name, runs, {key_list.begin(), key_list.end()}, [key_list](const Call& call) {
                   return detail::bind_body<Body>(Body, call, key_list);
                 }};
}

}  // namespace tlw::commands
