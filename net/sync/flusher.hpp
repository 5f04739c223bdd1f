#pragma once

// The outbox flusher: one pass moves everything the local outbox holds for
// the signed-in user to the server. It creates the user's sessions on the
// server and reports their ends, sends time logs, idle events, activity logs
// and app usage in batches of at most 500, then comments and screenshots one
// by one, and clears session rows that are fully synchronised.
//
// Every request carries an idempotency key fixed before the first attempt: a
// record's own request id, or for a batch of several items an id made when
// the batch was built and stored together with its body. A batch is only
// ever resent byte for byte, also after a crash, so a repeat creates nothing
// twice on the server.
//
// A pass works for the user signed in when it starts: should the stored
// sign-in change to another user meanwhile, the pass ends before its next
// request, without counting an attempt, so one user's records never go out
// under another user's token.
//
// Failures are sorted by status: 401 ends the pass; 0, 1, 3xx, 408, 429 and
// 500+ are retried later (only 408 and 500+ count an attempt, and the 20th
// counted attempt gives the record up); anything else is a refusal and the
// record is given up at once. A retried queue backs off per queue. A 3xx is
// the service pointing elsewhere (a moved API behind a load balancer, say):
// the record is never given up for it, and the API client notes the address
// for the log and Settings (ApiClient::redirected_to).
//
//   Flusher flusher(api, store, device);           // copies are cheap
//   FlushReport r = flusher.flush_once(false);      // the flush loop
//   flusher.flush_and_wait(std::chrono::seconds(8)); // before quitting
//
// An answer the store cannot record (a full disk) waits in the flusher's
// ledger (ledger.hpp) instead: what the service took is not sent again in
// this run, and the mark is written once the store takes it.
//
// Passes are serialised by one lock for the whole process, shared by every
// flusher: two passes never see the same pending records. Every call blocks
// its thread; none may be made under the tracking lock.
//
// `Flusher` is a template over its secret store and outbox store, but the
// pass itself is compiled once (flusher.cpp): it reaches the two through
// `AuthClient` and `AnyOutboxStore`. A virtual call per store operation or
// request costs nothing beside the database or network work it stands for.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"
#include "core/device.hpp"
#include "net/api.hpp"
#include "net/auth_client.hpp"
#include "net/secret_store.hpp"
#include "net/sync/ledger.hpp"
#include "net/sync/outbox.hpp"

namespace tlw {

// The outcome of one pass, or of a drain: the requests of all its passes
// (also what a pass cut off at the limit had sent by then) with the flags
// and skipped queues of its last completed pass.
struct FlushReport {
  // Queues held back by their backoff in this pass, in pass order.
  std::vector<std::string> skipped;
  // Requests the server accepted: a session created or stopped, a batch, a
  // comment, a screenshot each count one.
  uint64_t sent = 0;
  // Records given up: a rejected session, a refused stop, a dead-lettered
  // batch (not per item) or single item.
  uint64_t dead = 0;
  // At most one of the flags is set.
  bool not_signed_in = false;  // nothing was attempted
  bool offline = false;        // the reachability probe failed; nothing was sent
  bool unauthorized = false;   // the server answered 401; the pass stopped there
  // The stored sign-in changed to another user during the pass; it stopped
  // there, before sending anything under the other user's token.
  bool user_changed = false;

  friend bool operator==(const FlushReport&, const FlushReport&) = default;
};

namespace flusher {

inline constexpr std::string_view kTarget = "tlw::core::sync::flusher";
inline constexpr std::string_view kHealthPath = "health";
inline constexpr std::string_view kSessionsPath = "tracker/sessions";
// The longest hold a queue can be given. A stored next attempt further ahead
// than this was written before the wall clock went back; waiting for it
// could hold the queue for days, so it counts as due.
inline constexpr Duration kMaxHold = std::chrono::seconds(900);
// A record or batch is given up when its counted attempts exceed this.
inline constexpr uint32_t kMaxAttempts = 19;

enum class StatusClass {
  Unauthorized,  // 401
  RetryLater,    // 0 (no answer), 1 (local failure), 300-399, 408, 429, 500 and above
  Rejected,      // everything else
};

StatusClass classify(uint16_t status);
// Of the retry-later statuses only 408 and 500 and above count an attempt.
bool counts_attempt(uint16_t status);

// min(5 s * 2^k * (jitter + 0.5), 900 s) with k = min(failures - 1, 20)
// (zero failures count as one) and the jitter clamped to [0, 1].
Duration backoff_delay(uint32_t failures, double jitter);
// A uniformly distributed double in [0, 1] from a fresh random UUID.
double random_unit();
// RFC 3339 UTC with exactly three fraction digits (truncated) and "Z".
std::string iso(UtcTime t);

// "tracker/sessions/{id}:stop" with the id encoded as one path segment
// (url::encode_path_segment).
std::string stop_path(std::string_view server_id);

// {"items": [payloads in order], "session_id": id}, compact.
std::string batch_body(const std::vector<const PendingItem*>& items,
                       std::string_view server_session_id);
// "<status>: <message>", the text a refused record is given up with.
std::string refusal_text(const ApiError& e);

// The one lock of every flush pass in this process.
std::timed_mutex& pass_mutex();

// The whole content of a screenshot file that lies directly inside `dir`,
// read without following a symbolic link; otherwise the reason it cannot be
// read. Paths come from the database, so nothing elsewhere is ever read.
Result<std::vector<uint8_t>, std::string> read_screenshot(const std::filesystem::path& dir,
                                                          std::string_view stored_path);
// The last component of a stored path (invalid UTF-8 replaced); empty when
// the path has none.
std::string file_name_of(std::string_view stored_path);

}  // namespace flusher

// What the flusher needs of its store: the outbox operations, cheap copies
// that share one database, and the screenshot directory its files live in.
template <class S>
concept FlushStore = OutboxStore<S> && std::copy_constructible<S> && requires(const S& s) {
  { s.screenshot_dir() } -> std::convertible_to<std::filesystem::path>;
};

namespace flusher {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
using WallClock = std::function<UtcTime()>;

// How a pass ended. One cut off where it stood, by the deadline or by the
// end of the agent (http::cancel_all), reports what it had sent and given
// up by then; its flags say nothing.
struct PassOutcome {
  FlushReport report;
  bool cut_off = false;
};

// One pass over `outbox` with `client`. The caller holds the pass lock.
PassOutcome run_pass(const AuthClient& client, AnyOutboxStore& outbox, const DeviceInfo* device,
                     const WallClock& now, bool force, Deadline deadline);
// Forced passes (`pass`, given the drain's deadline) one after another; see
// Flusher::drain_for.
std::optional<FlushReport> drain(Duration timeout,
                                 const std::function<PassOutcome(Deadline)>& pass);
// Logs a pass that ended in an exception and gives its (empty) report.
FlushReport pass_failed(const std::exception& e);
// Every queue's back-off that `from` holds, set in `to` as well.
void copy_backoff(AnyOutboxStore& from, AnyOutboxStore& to);

}  // namespace flusher

template <SecretStore Secrets, FlushStore Store>
class Flusher {
 public:
  using Api = AuthenticatedApiClient<Secrets>;
  using WallClock = flusher::WallClock;

  // Without a device, session bodies carry no device keys.
  Flusher(Api api, Store store, std::shared_ptr<const DeviceInfo> device,
          WallClock now = api::system_wall_now)
      : api_(std::move(api)),
        store_(std::move(store)),
        device_(std::move(device)),
        now_(std::move(now)),
        ledger_(std::make_shared<flusher::Ledger>()) {}

  const Api& api() const { return api_; }
  const Store& store() const { return store_; }
  const std::shared_ptr<const DeviceInfo>& device() const { return device_; }
  // What the service answered that the store could not record yet; shared
  // by the copies of this flusher.
  flusher::Ledger& ledger() const { return *ledger_; }

  // A flusher over `scratch`, a store that holds records this flusher's
  // store will be given later: every answer its passes get is marked in
  // this flusher's ledger as well, so this one never sends those records
  // again. The ledger's marks are written into `scratch` first.
  // So is each queue's back-off here (the same service): a queue that
  // waits here waits there too.
  Flusher mirrored_over(Store scratch) const {
    Flusher other(api_, std::move(scratch), device_, now_);
    other.mirror_ = ledger_;
    OutboxStoreOf<Store> outbox(other.store_);
    ledger_->replay_into(outbox);
    OutboxStoreOf<Store> own(store_);
    flusher::LedgerStore seen(own, *ledger_);
    flusher::copy_backoff(seen, outbox);
    return other;
  }

  // One pass. `force` ignores every queue's backoff (failures and successes
  // are still recorded). Waits for a pass that is already running. Never
  // fails: every failure is folded into the report or the log.
  // (Once the agent is ending, a pass stops where it stands and reports
  // what it had sent by then, without flags.)
  FlushReport flush_once(bool force) const {
    std::unique_lock lock(flusher::pass_mutex());
    return run(force, std::nullopt).report;
  }

  // Forced passes one after another until a pass sends nothing, raises a
  // flag, or the time is up. A pass still running at the limit is cut off
  // where it stands (what it already recorded stays). The report counts
  // every request of the drain, the cut-off pass's included, and carries
  // the flags of the last completed pass; the empty report when none
  // completed and nothing went out.
  FlushReport flush_and_wait(Duration timeout) const {
    return drain_for(timeout).value_or(FlushReport{});
  }

  // The same, but none when nothing is known of this drain: no pass
  // completed in time (another pass held the lock, or the server was too
  // slow) and the cut-off one had neither sent nor given up anything.
  // Without `force`, each pass leaves out the queues their back-off holds.
  std::optional<FlushReport> drain_for(Duration timeout, bool force = true) const {
    return flusher::drain(
        timeout, [this, force](flusher::Deadline deadline) { return run(force, deadline); });
  }

 private:
  // The caller holds the pass lock.
  flusher::PassOutcome run(bool force, flusher::Deadline deadline) const {
    try {
      OutboxStoreOf<Store> outbox(store_);
      flusher::LedgerStore recorded(outbox, *ledger_, mirror_.get());
      return flusher::run_pass(api_, recorded, device_.get(), now_, force, deadline);
    } catch (const std::exception& e) {
      // Only exhaustion of memory or the like gets here; the store's writes
      // are atomic, so the next pass picks up where this one stopped.
      return {flusher::pass_failed(e)};
    }
  }

  Api api_;
  Store store_;
  std::shared_ptr<const DeviceInfo> device_;
  WallClock now_;
  std::shared_ptr<flusher::Ledger> ledger_;
  std::shared_ptr<flusher::Ledger> mirror_;
};

}  // namespace tlw
