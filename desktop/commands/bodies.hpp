#pragma once

// The bodies of the page commands, one group per source file. A body's
// parameters are its context values and then its arguments, in table order
// (see command.hpp); table.cpp binds each to its name.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/task_pool.hpp"
#include "base/time.hpp"
#include "desktop/commands/app.hpp"
#include "desktop/commands/command.hpp"
#include "desktop/commands/sign_in.hpp"

namespace tlw {
class AppState;
struct TrackingState;
}

namespace tlw::commands {

// The one error text the page reads: a comment must close the session first.
inline constexpr std::string_view kCommentRequired = "comment_required";

// Settings the commands keep in the store.
inline constexpr std::string_view kEmailKey = "auth.email";
inline constexpr std::string_view kTenantSlugKey = "auth.tenant_slug";
inline constexpr std::string_view kTenantNameKey = "auth.tenant_name";
inline constexpr std::string_view kTasksCacheKey = "tasks_cache";

// ---- status.cpp ----
Answer app_status(AppHandle& app, AppState& s);

// ---- task_list.cpp ----
Answer list_tasks(AppState& s);
// The task's title in the user's cached catalogue; none without a user, a
// cache of theirs or such a task. Sends nothing; the store's lock only.
std::optional<std::string> cached_task_title(AppState& s, const std::optional<std::string>& user_id,
                                             std::string_view task_id);

// ---- tracking.cpp ----
Answer start_task(AppHandle& app, AppState& s, std::string task_id,
                  std::optional<std::string> comment);
Answer stop_task(AppHandle& app, AppState& s, std::optional<std::string> comment);
Answer resume_tracking(AppState& s);
// The comment rule of a stop, a switch and a quit: a task-required session
// of more than 60 s ends only with a comment that is more than white space.
bool needs_comment(const TrackingState& rt, const std::optional<std::string>& comment);

// ---- popup.cpp ----
Answer popup_state(AppState& s);
Answer popup_action(AppHandle& app, AppState& s, std::string action);
Answer set_reminder(AppState& s, std::optional<uint64_t> minutes);

// ---- update.cpp: update check and installation ----
Answer check_update(AppHandle& app, AppState& s);
// Answers null when no newer version is offered; installs and restarts
// (never answering) when one is.
Answer install_update(AppHandle& app, AppState& s);

// ---- flush.cpp ----
Answer flush_now(AppState& s);

// ---- sign_in.cpp, microsoft.cpp, logout.cpp: signing in and out ---------
Answer login(AppHandle& app, AppState& s, LoginRequest request);
Answer microsoft_login(AppHandle& app, AppState& s, std::optional<std::string> workspace,
                       std::optional<std::string> selection_code,
                       std::optional<std::string> exchange_secret);
Answer logout(AppHandle& app, AppState& s);

// ---- autostart.cpp: start at login ------------------------------------------
Answer set_autostart(AppHandle& app, AppState& s, bool enabled);

// ---- notes.cpp: default notes, the task's page, the main window ----
Answer default_notes(AppState& s, std::vector<std::string> task_ids);
Answer set_default_note(AppState& s, std::string task_id, std::string note);
Answer open_task(AppHandle& app, AppState& s, std::string task_id);
Answer hide_main(AppHandle& app);
Answer request_screen_recording();

// ---- quit.cpp: quit, exit and restart -----------------------------------------
Answer quit_app(AppHandle& app, AppState& s, std::optional<std::string> comment);
Answer exit_app(AppHandle& app, AppState& s);
[[noreturn]] Answer restart_app(AppHandle& app);
// Schedules the relaunch on `pool` and waits for it at most `wait`; logs
// the due time or why it failed ("timed out" when the wait ended first).
void schedule_relaunch(AppHandle& app, TaskPool& pool, Duration delay, Duration wait);

}  // namespace tlw::commands
