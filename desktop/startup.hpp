#pragma once

// What the agent does between the shell's start and its first tick: the
// data directory, the long-lived objects in a fixed order (store, clients,
// sensors, policy, engine, device identity) gathered into the AppState,
// the restore of a stored sign-in with the first start-at-login default,
// and the two callbacks the shell calls later (a second launch, a window's
// close request). main.cpp wires these to the shell.
//
//   auto dir = startup::data_dir(std::getenv("TLW_DATA_DIR"), per_user_dir);
//   auto lock = startup::claim_data_dir(*dir);      // data_dir.hpp: created, locked
//   AppConfig config = AppConfig::load(*dir);  ... logging ... config.check();
//   auto built = startup::build(*dir, config, inputs);   // "cannot open local store <db>: ..."
//   auto lost = built->state->api.subscribe();          // before any loop
//   startup::restore_and_default(*built->state, handle);

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "core/device.hpp"
#include "desktop/app_clock.hpp"
#include "desktop/app_platform.hpp"
#include "desktop/commands/app.hpp"
#include "desktop/config.hpp"
#include "desktop/state.hpp"
#include "desktop/ui.hpp"
#include "net/http.hpp"
#include "platform/token_store.hpp"
#include "store/sqlite_store.hpp"

namespace tlw::startup {

inline constexpr std::string_view kAutostartArg = "--autostart";
inline constexpr std::string_view kScheduledRestartArg = "--scheduled-restart";
inline constexpr std::string_view kDeviceIdKey = "device.id";

// "cannot open local store <dir>/tallyweave.db: <the cause>. " and what the
// user can do about it. A damaged file is never moved or deleted: it may
// hold tracked time that was not sent yet. A full disk is told apart from
// one that may not be written to by the errno under the failure, or else
// by the free space left on the directory's file system.
std::string store_open_failure(const std::filesystem::path& dir, const store::StoreError& e);

// Whether an argument is exactly `arg`.
bool has_arg(const std::vector<std::string>& args, std::string_view arg);

// TLW_DATA_DIR when set and not blank (empty or only white space), used
// unchanged; else the per-user directory. An error ("cannot resolve app
// data dir: " and why) when that is not an absolute path.
Result<std::filesystem::path, std::string> data_dir(const char* tlw_data_dir,
                                                    const std::filesystem::path& per_user);

// The day's total as stored under "total:YYYY-MM-DD"; zero for anything
// unreadable.
Duration stored_total(store::SqliteStore& store, Date day);

// "device.id", created and stored on first use. A new id that cannot be
// stored is used for this run ("[Device] event=id_not_saved").
std::string device_id(store::SqliteStore& store);
DeviceInfo device_info(store::SqliteStore& store, AppPlatform& platform);

// What start-up takes from the machine; tests give their own.
struct Inputs {
  // Starts the sensors (the input monitor).
  std::function<std::shared_ptr<AppPlatform>()> platform;
  AppClock clock;
  // The token store over the data directory.
  std::function<std::shared_ptr<platform::KeyringSecretStore>(const std::filesystem::path&)> secrets;
  std::shared_ptr<Ui> ui;
  // The clients' time-outs (tests shorten them).
  std::optional<http::Timeouts> http_timeouts;
};

// The store, the clients, the sensors, the cached policy (or the built-in
// one), today's date and total, the reminder, the engine, the device
// identity and the AppState over them, in that order, then the disk's
// reserve. The error is the text the setup step ends with:
// store_open_failure's or "cannot create api client: ...".
Result<std::unique_ptr<AppState>, std::string> build(const std::filesystem::path& dir, AppConfig config,
                                                     Inputs inputs);

// Opens the disk's reserve in the data directory (kReserveFileName) and
// makes it as far as there is room. A reserve that cannot be had is logged
// ("[Store] event=reserve_unavailable") and the agent runs without one.
void open_reserve(AppState& s, const std::filesystem::path& dir);

// Restores a stored sign-in: while the stored tokens still count as signed
// in and name a user, that user is signed in again, the sessions a crash
// left open are closed, and the flush and policy loops get one wake-up each
// (when they are not running yet, they find the user and the wake-ups when
// they start). Reads the token store before it takes the tracking lock.
// With `unless_signed_in`, nothing while a user is signed in (checked under
// that lock). True when a sign-in was restored.
bool restore_session(AppState& s, bool unless_signed_in = false);

// The start-up step: restores a stored sign-in and, only then, applies the
// first start-at-login default (a failure is logged as
// "[Autostart] event=initial_enable_failed"). True when a sign-in was
// restored.
bool restore_and_default(AppState& s, commands::AppHandle& app, bool unless_signed_in = false);

// For a store opened pending (KeyringSecretStore::open_pending): waits for
// the keyring on the calling thread (a background thread of its own; it
// ends at `stop`), and when it kept a sign-in, restores it as a start does
// ("[Auth] event=sign_in_restored from=keyring"): the sessions a crash left
// open closed, the flush and policy loops woken, the first start-at-login
// default applied. Nothing when a user is signed in by then (a sign-in by
// hand, or the token file's), or after a sign-out meanwhile.
void restore_from_keyring(AppState& s, commands::AppHandle& app, std::stop_token stop);

// A later launch handed over its arguments: the main window comes forward
// unless the launch is the agent's own relaunch ("--scheduled-restart").
void on_second_launch(const std::vector<std::string>& args, Ui& ui);

// The user asked to close a window: "main" stays and the page hears
// "app://window-close"; any other window closes. Answers whether it may.
bool allow_close(std::string_view label, Ui& ui);

}  // namespace tlw::startup
