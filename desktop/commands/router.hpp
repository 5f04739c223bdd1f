#pragma once

// The command router: the one invocation handler of the shell. It matches
// the command name against the command table exactly (case and every byte),
// reads the command's context values and arguments by key in table order,
// runs its body and hands the answer (a JSON value) or the error text to the
// page through the responder.
//
//   commands::Router router(std::make_shared<commands::ShellAppHandle>(ui));
//   app.on_invoke([&router](const shell::Invocation& inv, const shell::Responder& r) {
//     return router.route(inv, r);
//   });
//   app.on_setup([&] { ...; router.attach(*state); return ...; });
//
// Synchronous commands run on the calling thread (the shell's main thread)
// and have answered before route() returns; they never take the runtime
// lock. Asynchronous ones are handed to the state's worker pool and answer
// from there; route() returns at once. An unknown name answers false and the
// shell rejects the call as not found. The router keeps no state of its own
// besides the registered AppState, writes no log line and never logs an
// argument object (the sign-in's carries a password).
//
// Adding a command: write its body in the file of its group
// (desktop/commands/<group>.cpp), declare it in desktop/commands/bodies.hpp,
// and add one line to the table in desktop/commands/table.cpp. See table.cpp.

#include <atomic>
#include <memory>
#include <span>
#include <string_view>

#include "base/task_pool.hpp"
#include "desktop/commands/app.hpp"
#include "desktop/commands/command.hpp"
#include "shell/ipc.hpp"

namespace tlw {
class AppState;
}

namespace tlw::commands {

// The commands the page may invoke, in table order.
std::span<const Command> command_table();
// The entry of that name, or null.
const Command* find_command(std::string_view name);

class Router {
 public:
  explicit Router(std::shared_ptr<AppHandle> app);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers the application state (the setup step does, once). Until then
  // a command that needs it is refused with the shell's state error. The
  // state must outlive the router's use.
  void attach(AppState& state);

  // The shell's invocation handler: true when the name is a command (the
  // answer is then taken care of), false otherwise.
  bool route(const shell::Invocation& invocation, const shell::Responder& responder);

 private:
  std::shared_ptr<AppHandle> app_;
  std::atomic<AppState*> state_{nullptr};
  // Runs the asynchronous commands that need no state before the state (and
  // its worker pool) is registered; starts no thread until used.
  TaskPool early_;
};

}  // namespace tlw::commands
