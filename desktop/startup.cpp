/*
 * Builds the agent's long-lived state at start and restores a stored sign-in into it. build opens
 * the store first, trying once more without the journal when a full disk blocks it. It then
 * derives the client, sensors, cached policy, today's date and total and the engine, and ends with
 * open_reserve. restore_session reads the tokens before it takes the tracking lock;
 * restore_and_default and restore_from_keyring run it before the start-at-login default.
 */
#include "desktop/startup.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/desktop_policy.hpp"
#include "desktop/commands/autostart.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/data_dir.hpp"
#include "desktop/journal.hpp"
#include "net/api.hpp"

namespace tlw::startup {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::startup";

}  // namespace

std::string store_open_failure(const std::filesystem::path& dir, const store::StoreError& e) {
  const std::string db = (dir / std::string(store::kDatabaseFile)).string();
  // The error's cause when it has one, else its display text; the advice is appended after the
  // trailing ". ".
  std::string text =
      "cannot open local store " + db + ": " + e.cause().value_or(e.display()) + ". ";
  // An I/O error carries an errno in its code, handed straight to the directory advice.
  if (e.kind == store::StoreError::Kind::Io) return text + advice_for_dir(dir, e.code);
  if (e.kind != store::StoreError::Kind::Sqlite) {
    return text + "Start Tallyweave again; should this come back, ask your administrator for help.";
  }
  // Checked before the result code, so a full disk gets the ENOSPC advice whatever SQLite
  // reported.
  if (store::lacks_room(e, dir)) return text + advice_for_dir(dir, ENOSPC);
  // SQLite's extended result codes keep the primary code in the low byte, so SQLITE_IOERR_WRITE,
  // for example, lands on the SQLITE_IOERR case.
  switch (e.code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      return text +
             "The file is damaged. Tallyweave leaves it as it is: it may hold tracked time "
             "not sent yet, so keep it for your administrator. Move it out of " +
             dir.string() + " and start Tallyweave again, which then begins with a new, empty one.";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return text + "Another program keeps the file locked. Close it and start Tallyweave again.";
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
    // Codes that point at permissions or an unwritable file get the same advice as an EACCES.
    case SQLITE_IOERR: return text + advice_for_dir(dir, EACCES);
    default:
      return text +
             "Start Tallyweave again; should this come back, ask your administrator for help.";
  }
}

bool has_arg(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

Result<std::filesystem::path, std::string> data_dir(const char* tlw_data_dir,
                                                    const std::filesystem::path& per_user) {
  // A blank value falls through to the per-user directory; a set one is returned untrimmed.
  if (tlw_data_dir != nullptr && !text::trim(tlw_data_dir).empty()) {
    return std::filesystem::path(tlw_data_dir);
  }
  if (per_user.empty() || !per_user.is_absolute()) {
    return err(std::string("cannot resolve app data dir: no absolute user data directory"));
  }
  return per_user;
}

Duration stored_total(store::SqliteStore& store, Date day) {
  auto value = store.get(std::string(state::kTotalKeyPrefix) + time::date_text(day));
  // A failed read gives zero; a missing or malformed value is left to total_from_value.
  if (!value) return Duration::zero();
  return state::total_from_value(*value);
}

std::string device_id(store::SqliteStore& store) {
  // A read failure, a missing key and an empty stored id all lead to a fresh id.
  if (auto stored = store.get(kDeviceIdKey); stored && stored->has_value() && !(*stored)->empty()) {
    return **stored;
  }
  std::string id = DeviceInfo::new_device_id();
  // A failed save only warns, so the next run generates and tries to save another id.
  if (auto saved = store.put(kDeviceIdKey, id); !saved) {
    log::warn(kTarget, "[Device] event=id_not_saved", {{"error", saved.error().display()}});
  }
  return id;
}

DeviceInfo device_info(store::SqliteStore& store, AppPlatform& platform) {
  return DeviceInfo{device_id(store), TLW_VERSION, platform.host_name(), platform.os_label()};
}

Result<std::unique_ptr<AppState>, std::string> build(const std::filesystem::path& dir,
                                                     AppConfig config, Inputs inputs) {
  // Before the database takes what little room a nearly full disk has left:
  // a run's end on a full disk needs it. The database comes first, though:
  // when it cannot open without that room, the journal is made later.
  const bool journal_made = journal::prepare(dir);
  // The first open runs with the journal in place; when it fails for want of room, the journal is
  // removed and the open is tried exactly once more.
  auto opened = store::SqliteStore::open(dir);
  if (!opened && journal_made && store::lacks_room(opened.error(), dir)) {
    journal::unprepare(dir);
    opened = store::SqliteStore::open(dir);
  }
  if (!opened) return err(store_open_failure(dir, opened.error()));
  store::SqliteStore db = std::move(opened).value();

  auto client = inputs.http_timeouts ? ApiClient::create(config.api_base_url, *inputs.http_timeouts,
                                                         ApiClient::kProbeTimeouts)
                                     : ApiClient::create(config.api_base_url);
  if (!client) return err("cannot create api client: " + client.error().text());
  auto secrets = inputs.secrets(dir);
  const AppClock clock = inputs.clock;
  AppApi api(std::move(client).value(), std::move(secrets), [clock] { return clock.wall_now(); });

  std::shared_ptr<AppPlatform> sensors = inputs.platform();
  const UtcTime wall = clock.wall_now();
  const MonoInstant mono = clock.mono_now();
  const TimeZone zone = sensors->local_timezone();

  std::optional<std::string> cached;
  if (auto value = db.get(desktop_config::kCacheKey)) cached = std::move(*value);
  const DesktopPolicy policy = desktop_config::from_cache(cached);
  // Today's date depends on the policy as well as the zone, which is why the cached policy is read
  // before the total.
  const Date today = state::local_date_for(policy, zone, wall);
  const Duration total = stored_total(db, today);
  const auto reminder = state::reminder_from_kv(db);
  // The engine starts from the stored total, so a restart on the same day continues the day's
  // count instead of starting at zero.
  Engine engine(engine_policy_for(policy, reminder), today, total, mono);

  auto device = std::make_shared<const DeviceInfo>(device_info(db, *sensors));
  TrackingState tracking(std::move(engine), policy, zone, mono);
  auto state = std::make_unique<AppState>(std::move(config), std::move(db), std::move(api),
                                          std::move(sensors), clock, std::move(tracking),
                                          std::move(device), std::move(inputs.ui));
  open_reserve(*state, dir);
  return state;
}

void open_reserve(AppState& s, const std::filesystem::path& dir) {
  // First: it is small, and without it a run's end on a full disk cannot
  // tell the next start what it sent.
  s.journal.open();
  // What sending from memory starts from is made now, off the start's path:
  // at the end of the desktop session the upload's bound goes to sending.
  s.workers.spawn([&s] {
    // Runs on a worker so start-up does not wait for it; a failure only warns.
    if (auto r = s.store.prepare_scratch(); !r)
      log::warn(kTarget, "[Store] event=scratch_unavailable", {{"error", r.error().display()}});
  });
  // Without it (or with too little of it) leaving on a full disk sends what
  // waits straight to the service; only without the service is it lost.
  // The tick tries again once a minute while nothing waits.
  if (auto ec = s.reserve.open(dir / std::string(kReserveFileName), kReserveBytes)) {
    log::warn(kTarget, "[Store] event=reserve_unavailable", {{"error", ec.message()}});
    return;
  }
  const uint64_t held = s.reserve.held();
  // A reserve that opened but holds less than kReserveForClose stays open, and is only logged as
  // too small.
  if (held < kReserveForClose) {
    log::warn(kTarget, "[Store] event=reserve_small", {{"bytes", held}, {"needed", kReserveForClose}});
    return;
  }
  log::debug(kTarget, "[Store] event=reserve_ready", {{"bytes", held}});
}

bool restore_session(AppState& s, bool unless_signed_in) {
  const UtcTime now = s.clock.wall_now();
  auto stored = s.api.stored_tokens();
  if (!stored || !stored->has_value()) return false;
  const TokenPair& pair = **stored;
  // Expired tokens, or tokens without a non-empty user id, restore nothing.
  if (!pair.is_logged_in_at(now) || !pair.user_id || pair.user_id->empty()) return false;

  auto rt = s.tracking.lock();
  // Checked under the lock, so a sign-in by hand that got there first is kept.
  if (unless_signed_in && rt->user_id) return false;
  // Open sessions are recovered before sign_in, under the same lock, so the tick never sees the
  // user signed in while a crash's sessions are still open.
  s.recover_open_sessions(*rt, *pair.user_id);
  rt->sign_in(*pair.user_id);
  s.flush_wake.notify();
  s.policy_wake.notify();
  return true;
}

bool restore_and_default(AppState& s, commands::AppHandle& app, bool unless_signed_in) {
  if (!restore_session(s, unless_signed_in)) return false;
  // Reached only after a restore; a failure to apply the default does not undo the sign-in.
  if (auto applied = commands::apply_autostart_default(s.store, app); !applied) {
    log::warn(kTarget, "[Autostart] event=initial_enable_failed", {{"error", applied.error()}});
  }
  return true;
}

void restore_from_keyring(AppState& s, commands::AppHandle& app, std::stop_token stop) {
  const auto settled = s.api.store()->settle_keyring(stop);
  // Nothing found in the keyring, or a stop during the wait, ends here without touching the state.
  if (!settled.found || stop.stop_requested()) return;
  if (!restore_and_default(s, app, /*unless_signed_in=*/true)) return;
  log::info(kTarget, "[Auth] event=sign_in_restored", {{"from", "keyring"}});
  // A page already showing learns of it as of any sign-in.
  s.ui->emit(events::kOutboxChanged, nullptr);
}

void on_second_launch(const std::vector<std::string>& args, Ui& ui) {
  if (has_arg(args, kScheduledRestartArg)) return;
  ui.show_main();
}

bool allow_close(std::string_view label, Ui& ui) {
  // Only the main window is held back; the page decides what its close means.
  if (label != "main") return true;
  ui.emit(events::kWindowClose, nullptr);
  return false;
}

}  // namespace tlw::startup
