#pragma once

// Start at login: the user's choice and the first-time default.
//
// Until a choice is recorded under "settings.autostart_choice_made" (any
// value counts), every successful sign-in and every start of the agent
// switch start at login on and record that choice; once one is recorded,
// only the user's "set_autostart" changes the login item.
//
//   if (auto r = commands::apply_autostart_default(state.store, app); !r)
//     log::warn(kTarget, "[Autostart] event=initial_enable_failed", {{"error", r.error()}});

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop/commands/app.hpp"
#include "store/sqlite_store.hpp"

namespace tlw::commands {

inline constexpr std::string_view kAutostartChoiceKey = "settings.autostart_choice_made";

// Enables or disables the login item; the component's error text on failure.
Result<void, std::string> set_autostart_enabled(AppHandle& app, bool on);

// The first-time default: with no recorded choice, enables the login item
// and then records the choice. A failure (the store's text, or the
// component's) is for the caller to log; when enabling failed nothing is
// recorded, so the next sign-in or start tries again. Never waits on the
// tracking lock; call it with the lock released.
Result<void, std::string> apply_autostart_default(store::SqliteStore& store, AppHandle& app);

}  // namespace tlw::commands
