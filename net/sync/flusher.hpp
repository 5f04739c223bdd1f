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
// Failures are sorted by status: 401 ends the pass; 0, 1, 408, 429 and 500+
// are retried later (only 408 and 500+ count an attempt, and the 20th counted
// attempt gives the record up); anything else is a refusal and the record is
// given up at once. A retried queue backs off per queue.
//
//   Flusher flusher(api, store, device);           // copies are cheap
//   FlushReport r = flusher.flush_once(false);      // the flush loop
//   flusher.flush_and_wait(std::chrono::seconds(8)); // before quitting
//
// Passes are serialised by one lock for the whole process, shared by every
// flusher: two passes never see the same pending records. Every call blocks
// its thread; none may be made under the tracking lock.

#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "core/device.hpp"
#include "net/api.hpp"
#include "net/auth_client.hpp"
#include "net/http.hpp"
#include "net/secret_store.hpp"
#include "net/sync/mapper.hpp"
#include "net/sync/outbox.hpp"

namespace tlw {

// The outcome of one pass (or of a drain: its last completed pass).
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
  RetryLater,    // 0 (no answer), 1 (local failure), 408, 429, 500 and above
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

// Percent-encodes every byte outside the URL's unreserved set, so that a
// server-supplied id stays one path segment whatever it contains.
std::string encode_path_segment(std::string_view text);
// "tracker/sessions/{id}:stop" with the id encoded as one segment.
std::string stop_path(std::string_view server_id);

// {"items": [payloads in order], "session_id": id}, compact.
std::string batch_body(const std::vector<const PendingItem*>& items, std::string_view server_session_id);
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

template <SecretStore Secrets, FlushStore Store>
class Flusher {
 public:
  using Api = AuthenticatedApiClient<Secrets>;
  using WallClock = std::function<UtcTime()>;

  // Without a device, session bodies carry no device keys.
  Flusher(Api api, Store store, std::shared_ptr<const DeviceInfo> device,
          WallClock now = api::system_wall_now)
      : api_(std::move(api)), store_(std::move(store)), device_(std::move(device)), now_(std::move(now)) {}

  const Api& api() const { return api_; }
  const Store& store() const { return store_; }
  const std::shared_ptr<const DeviceInfo>& device() const { return device_; }

  // One pass. `force` ignores every queue's backoff (failures and successes
  // are still recorded). Waits for a pass that is already running. Never
  // fails: every failure is folded into the report or the log.
  FlushReport flush_once(bool force) const {
    std::unique_lock lock(flusher::pass_mutex());
    return *run(force, std::nullopt);
  }

  // Forced passes one after another until a pass sends nothing, raises a
  // flag, or the time is up. A pass still running at the limit is cut off
  // where it stands (what it already recorded stays) and the report of the
  // last completed pass is returned; the empty report when none completed.
  FlushReport flush_and_wait(Duration timeout) const {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    FlushReport last;
    while (Clock::now() < deadline) {
      std::unique_lock lock(flusher::pass_mutex(), std::defer_lock);
      if (!lock.try_lock_until(deadline)) return last;
      auto report = run(true, deadline);
      if (!report) return last;
      last = std::move(*report);
      if (last.sent == 0 || last.not_signed_in || last.offline || last.unauthorized || last.user_changed) {
        return last;
      }
    }
    return last;
  }

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // How a step of the pass ended.
  enum class Step {
    Next,          // go on
    BackOff,       // the session steps back the "sessions" queue off and leave
    RetryLater,    // this kind is done for the pass
    Unauthorized,  // end the pass with the flag
    Abandon,       // the drain's deadline cut the pass off
    UserChanged,   // another user's sign-in is stored now; end the pass
  };

  class Pass {
   public:
    Pass(const Flusher& f, bool force, Deadline deadline)
        : f_(f), api_(f.api_), store_(f.store_), force_(force), deadline_(deadline) {}

    // None when the pass was cut off by the deadline.
    std::optional<FlushReport> run() {
      std::optional<http::DeadlineScope> bound;
      if (deadline_) bound.emplace(*deadline_);

      auto tokens = f_.api_.stored_tokens();
      if (!tokens || !tokens->has_value() || !(**tokens).is_logged_in_at(f_.now_())) {
        report_.not_signed_in = true;
        return std::move(report_);
      }
      user_ = (**tokens).user_id.value_or(std::string());
      api_ = f_.api_.for_user(user_);

      if (const Step s = probe(); s != Step::Next) {
        if (s == Step::Abandon) return std::nullopt;
        report_.offline = true;
        return std::move(report_);
      }

      if (!gated(outbox::kSessionsQueue)) {
        if (auto s = flush_sessions(); s != Step::Next) return finish(s);
      }
      for (const OutboxKind kind : outbox::kAllKinds) {
        if (gated(outbox::kind_name(kind))) continue;
        const Step s = outbox::is_batched(kind) ? flush_batched(kind) : flush_singles(kind);
        if (s == Step::Unauthorized || s == Step::Abandon || s == Step::UserChanged) return finish(s);
      }

      if (auto r = store_.cleanup_synced_sessions(); !r) {
        log::warn(flusher::kTarget, "[Outbox] event=cleanup_failed", {{"error", r.error().text()}});
      }
      return std::move(report_);
    }

   private:
    std::optional<FlushReport> finish(Step s) {
      if (s == Step::Abandon) return std::nullopt;
      if (s == Step::UserChanged) {
        log::info(flusher::kTarget, "[Outbox] event=pass_ended_user_changed");
        report_.user_changed = true;
        return std::move(report_);
      }
      report_.unauthorized = true;
      return std::move(report_);
    }

    bool expired() const { return deadline_ && std::chrono::steady_clock::now() >= *deadline_; }

    // How a failed request ends the pass, whatever it sent: Abandon when the
    // deadline may have cut it off (then nothing is recorded: the record was
    // neither refused nor proven unreachable), UserChanged when another
    // user's sign-in is stored now (nothing was sent), Unauthorized on a
    // 401. None when the failure is the record's own (a refusal, or worth a
    // retry).
    std::optional<Step> ends_pass(const Result<ApiResult, ApiError>& r) const {
      if (expired()) return Step::Abandon;
      if (r.error().is_user_changed()) return Step::UserChanged;
      if (flusher::classify(r.error().status) == flusher::StatusClass::Unauthorized) return Step::Unauthorized;
      return std::nullopt;
    }

    UtcTime now() const { return f_.now_(); }

    // GET "health" on the short-timeout client, without token: Next when
    // the server answered 2xx, RetryLater when it did not.
    Step probe() {
      auto url = f_.api_.api().url_for(flusher::kHealthPath);
      if (!url) return Step::RetryLater;
      http::Request req;
      req.method = http::Method::Get;
      req.url = std::move(*url);
      req.headers.push_back({"Accept", "application/json"});
      auto answer = f_.api_.api().probe_http().send(req);
      if (!answer) return expired() ? Step::Abandon : Step::RetryLater;
      if (answer->status < 200 || answer->status > 299) return Step::RetryLater;
      return Step::Next;
    }

    // ---- backoff ----

    bool gated(std::string_view queue) {
      if (force_) return false;
      auto state = store_.backoff(queue);
      if (!state || !state->next_attempt) return false;
      const UtcTime t = now();
      const UtcTime next = *state->next_attempt;
      if (!(t < next) || next - t > flusher::kMaxHold) return false;
      report_.skipped.emplace_back(queue);
      return true;
    }

    void back_off(std::string_view queue) {
      auto state = store_.backoff(queue);
      uint32_t failures = 1;
      if (state) failures = state->failures == UINT32_MAX ? UINT32_MAX : state->failures + 1;
      const Duration delay = flusher::backoff_delay(failures, flusher::random_unit());
      (void)store_.set_backoff(queue, Backoff{failures, now() + delay});
      log::info(flusher::kTarget, "[Outbox] event=backoff",
                {{"queue", queue}, {"failures", failures}, {"delay_sec", time::whole_secs(delay)}});
    }

    void reset(std::string_view queue) { (void)store_.set_backoff(queue, Backoff{}); }

    // ---- sessions ----

    Step flush_sessions() {
      auto creates = store_.sessions_to_create(user_);
      auto stops = store_.sessions_to_stop(user_);
      std::vector<SessionRow> work;
      if (creates) work = std::move(*creates);
      if (stops) {
        const size_t n_create = work.size();
        for (auto& row : *stops) {
          const bool listed = std::any_of(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(n_create),
                                          [&](const SessionRow& c) { return c.local_id == row.local_id; });
          if (!listed) work.push_back(std::move(row));
        }
      }
      std::stable_sort(work.begin(), work.end(),
                       [](const SessionRow& a, const SessionRow& b) { return a.started_at < b.started_at; });

      for (const SessionRow& row : work) {
        if (expired()) return Step::Abandon;
        Step s = Step::Next;
        if (!row.server_id) {
          s = create_session(row);
        } else if (row.ended_at && !row.stop_synced) {
          s = stop_session(row, *row.server_id);
        }
        if (s == Step::Next) continue;
        if (s == Step::BackOff) {
          back_off(outbox::kSessionsQueue);
          return Step::Next;
        }
        return s;
      }
      return Step::Next;
    }

    Step create_session(const SessionRow& row) {
      const bool backfill = row.ended_at && !row.open_attempted;
      if (!backfill) {
        if (auto r = store_.mark_open_attempted(row.local_id); !r) {
          log::warn(flusher::kTarget, "[Outbox] event=mark_open_failed", {{"error", r.error().text()}});
          return Step::BackOff;
        }
      }

      json::Value body = json::Value::object();
      body["started_at"] = flusher::iso(row.started_at);
      if (row.task_id && mapper::is_uuid(*row.task_id)) body["task_id"] = *row.task_id;
      if (f_.device_) {
        body["device_id"] = f_.device_->session_device_id();
        if (auto source = f_.device_->source_device()) body["source_device"] = std::move(*source);
      }
      if (backfill) body["ended_at"] = flusher::iso(*row.ended_at);

      auto r = api_.post_json(flusher::kSessionsPath, body, backfill ? row.backfill_req_id : row.open_req_id);
      if (r) {
        std::optional<std::string> id;
        if (auto doc = r->json()) id = json::get_string(*doc, "id");
        // An empty id could never name the session in a later stop.
        if (!id || id->empty()) {
          log::warn(flusher::kTarget, "[Outbox] event=session_create_no_id");
          return Step::BackOff;
        }
        const bool adopted = r->status == 200;
        if (adopted) log::warn(flusher::kTarget, "[Outbox] event=session_adopted", {{"session", row.local_id}});
        if (auto set = store_.set_server_id(row.local_id, *id, adopted, backfill); !set) {
          log::error(flusher::kTarget, "[Outbox] event=set_server_id_failed", {{"error", set.error().text()}});
          return Step::BackOff;
        }
        ++report_.sent;
        reset(outbox::kSessionsQueue);
        if (!backfill && row.ended_at && !row.stop_synced) {
          if (expired()) return Step::Abandon;
          return stop_session(row, *id);
        }
        return Step::Next;
      }

      if (auto end = ends_pass(r)) return *end;
      const ApiError& e = r.error();
      if (flusher::classify(e.status) == flusher::StatusClass::RetryLater) return Step::BackOff;
      if (e.status == 404 && row.task_id) {
        // The task is gone on the server; the session is worth more than
        // its task, so it is sent again without one, under new ids.
        (void)store_.drop_session_task(row.local_id);
        return Step::BackOff;
      }
      (void)store_.kill_session(row.local_id, flusher::refusal_text(e));
      ++report_.dead;
      return Step::Next;
    }

    Step stop_session(const SessionRow& row, const std::string& server_id) {
      const json::Value body = {{"ended_at", flusher::iso(*row.ended_at)}};
      auto r = api_.post_json(flusher::stop_path(server_id), body, row.stop_req_id);
      if (r) {
        (void)store_.mark_stop_synced(row.local_id);
        ++report_.sent;
        reset(outbox::kSessionsQueue);
        return Step::Next;
      }

      if (auto end = ends_pass(r)) return *end;
      const ApiError& e = r.error();
      if (flusher::classify(e.status) == flusher::StatusClass::RetryLater) return Step::BackOff;
      if (e.status == 404) {
        log::warn(flusher::kTarget, "[Outbox] event=session_stop_gone", {{"session", row.local_id}});
        (void)store_.mark_stop_synced(row.local_id);
        return Step::Next;
      }
      log::error(flusher::kTarget, "[Outbox] event=session_stop_rejected",
                 {{"session", row.local_id}, {"status", e.status}, {"error", e.message}});
      (void)store_.mark_stop_failed(row.local_id, flusher::refusal_text(e));
      ++report_.dead;
      return Step::Next;
    }

    // ---- batched kinds ----

    // The batches the server confirmed are recorded when their kind is done
    // for the pass, all in one transaction: deleting their rows rewrites
    // largely the same index pages, so a long drain writes a fraction of what
    // a commit per batch wrote. Should the agent stop in between, those
    // batches are sent again byte for byte under their request ids, which
    // the server takes as repeats.
    Step flush_batched(OutboxKind kind) {
      const Step s = send_batches(kind);
      if (!confirmed_.empty()) {
        (void)store_.complete_batches(confirmed_);
        confirmed_.clear();
      }
      return s;
    }

    Step send_batches(OutboxKind kind) {
      if (auto inflight = store_.inflight_batches(kind, user_)) {
        for (const BatchRow& batch : *inflight) {
          if (expired()) return Step::Abandon;
          const Step s = send_batch(batch, kind);
          if (s == Step::Next) continue;
          return s;
        }
      }

      auto pending = store_.pending_items(kind, user_, outbox::pass_limit(kind));
      if (!pending) return Step::Next;
      std::map<std::string_view, std::vector<const PendingItem*>> groups;
      for (const PendingItem& item : *pending) {
        if (item.server_session_id) groups[*item.server_session_id].push_back(&item);
      }

      for (const auto& [session_id, items] : groups) {
        for (size_t at = 0; at < items.size(); at += outbox::kBatchSize) {
          if (expired()) return Step::Abandon;
          const size_t end = std::min(items.size(), at + outbox::kBatchSize);
          const std::vector<const PendingItem*> chunk(items.begin() + static_cast<std::ptrdiff_t>(at),
                                                      items.begin() + static_cast<std::ptrdiff_t>(end));
          BatchRow batch;
          batch.request_id = chunk.size() == 1 ? chunk.front()->request_id : uuid::v4();
          batch.server_session_id = std::string(session_id);
          batch.body = flusher::batch_body(chunk, session_id);
          std::vector<std::string> ids;
          ids.reserve(chunk.size());
          for (const PendingItem* item : chunk) ids.push_back(item->id);

          auto created = store_.create_batch(kind, session_id, batch.request_id, batch.body, ids);
          if (!created) {
            log::warn(flusher::kTarget, "[Outbox] event=create_batch_failed", {{"error", created.error().text()}});
            return Step::Next;
          }
          batch.id = std::move(*created);
          const Step s = send_batch(batch, kind);
          if (s == Step::Next) continue;
          return s;
        }
      }
      return Step::Next;
    }

    Step send_batch(const BatchRow& batch, OutboxKind kind) {
      auto r = api_.call_with_auth(HttpMethod::Post, outbox::endpoint(kind), ApiBody::JsonText{batch.body},
                                      batch.request_id);
      if (r) {
        confirmed_.push_back(batch.id);
        ++report_.sent;
        reset(outbox::kind_name(kind));
        return Step::Next;
      }

      if (auto end = ends_pass(r)) return *end;
      const ApiError& e = r.error();
      if (flusher::classify(e.status) == flusher::StatusClass::Rejected) {
        (void)store_.dead_letter_batch(batch.id, flusher::refusal_text(e));
        ++report_.dead;
        return Step::Next;
      }
      auto attempts = store_.fail_batch(batch.id, e.message, flusher::counts_attempt(e.status));
      if (attempts && *attempts > flusher::kMaxAttempts) {
        (void)store_.dead_letter_batch(batch.id, e.message);
        ++report_.dead;
      }
      back_off(outbox::kind_name(kind));
      return Step::RetryLater;
    }

    // ---- comments and screenshots ----

    Step flush_singles(OutboxKind kind) {
      auto pending = store_.pending_items(kind, user_, outbox::pass_limit(kind));
      if (!pending) return Step::Next;
      for (PendingItem& item : *pending) {
        // It waits until its session exists on the server.
        if (!item.server_session_id) continue;
        if (expired()) return Step::Abandon;

        Result<ApiResult, ApiError> r = err(ApiError::client("not sent"));
        if (kind == OutboxKind::Comment) {
          if (!item.payload.is_object()) {
            give_up(item, "the stored comment is not a JSON object");
            continue;
          }
          item.payload["session_id"] = *item.server_session_id;
          r = api_.post_json(outbox::endpoint(kind), item.payload, item.request_id);
        } else {
          const std::string path = item.attachment_path.value_or(std::string());
          auto bytes = flusher::read_screenshot(store_.screenshot_dir(), path);
          if (!bytes) {
            // Refused as the server would refuse an upload without a file.
            give_up(item, flusher::refusal_text(ApiError::from_response(
                              422, "screenshot file missing (" + path + "): " + bytes.error())));
            continue;
          }
          r = send_screenshot(item, std::move(*bytes));
        }

        if (r) {
          (void)store_.complete_item(item.id);
          ++report_.sent;
          reset(outbox::kind_name(kind));
          continue;
        }

        if (auto end = ends_pass(r)) return *end;
        const ApiError& e = r.error();
        if (flusher::classify(e.status) == flusher::StatusClass::Rejected) {
          give_up(item, flusher::refusal_text(e));
          continue;
        }
        auto attempts = store_.fail_item(item.id, e.message, flusher::counts_attempt(e.status));
        if (attempts && *attempts > flusher::kMaxAttempts) give_up(item, e.message);
        back_off(outbox::kind_name(kind));
        return Step::RetryLater;
      }
      return Step::Next;
    }

    void give_up(const PendingItem& item, const std::string& reason) {
      (void)store_.dead_letter_item(item.id, reason);
      ++report_.dead;
    }

    Result<ApiResult, ApiError> send_screenshot(const PendingItem& item, std::vector<uint8_t> bytes) {
      MultipartBody form;
      form.text_fields.emplace_back("session_id", *item.server_session_id);
      form.text_fields.emplace_back("captured_at", json::get_string(item.payload, "captured_at").value_or(""));
      form.file_field = "file";
      form.file_name = flusher::file_name_of(item.attachment_path.value_or(""));
      if (form.file_name.empty()) form.file_name = item.id + ".jpg";
      form.mime_type = "image/jpeg";
      form.bytes = std::move(bytes);
      return api_.call_with_auth(HttpMethod::Post, outbox::endpoint(OutboxKind::Screenshot),
                                    ApiBody::Multipart{form}, item.request_id);
    }

    const Flusher& f_;
    Api api_;      // bound to the pass's user once it is known
    Store store_;  // a handle on the flusher's store
    const bool force_;
    const Deadline deadline_;
    std::string user_;
    FlushReport report_;
    std::vector<std::string> confirmed_;  // batches the server took, not yet recorded
  };

  // None when the deadline cut the pass off. The caller holds the pass lock.
  std::optional<FlushReport> run(bool force, Deadline deadline) const {
    try {
      return Pass(*this, force, deadline).run();
    } catch (const std::exception& e) {
      // Only exhaustion of memory or the like gets here; the store's writes
      // are atomic, so the next pass picks up where this one stopped.
      log::error(flusher::kTarget, "[Outbox] event=pass_failed", {{"error", e.what()}});
      return FlushReport{};
    }
  }

  Api api_;
  Store store_;
  std::shared_ptr<const DeviceInfo> device_;
  WallClock now_;
};

}  // namespace tlw
