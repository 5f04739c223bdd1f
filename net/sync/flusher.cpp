#include "net/sync/flusher.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <system_error>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"
#include "net/http.hpp"
#include "net/sync/mapper.hpp"

namespace tlw::flusher {

StatusClass classify(uint16_t status) {
  if (status == 401) return StatusClass::Unauthorized;
  // A 3xx says where the service answers now, not that it refuses the
  // record: redirects are not followed (the token would go along), so the
  // record waits for the service to answer at the configured address again.
  if (status == 0 || status == 1 || (status >= 300 && status <= 399) || status == 408 ||
      status == 429 || status >= 500) {
    return StatusClass::RetryLater;
  }
  return StatusClass::Rejected;
}

bool counts_attempt(uint16_t status) { return status == 408 || status >= 500; }

Duration backoff_delay(uint32_t failures, double jitter) {
  const uint32_t k = std::min<uint32_t>(failures == 0 ? 0 : failures - 1, 20);
  double j = jitter;
  if (!(j >= 0.0)) j = 0.0;  // NaN too
  if (j > 1.0) j = 1.0;
  const double secs = std::min(5.0 * std::ldexp(1.0, static_cast<int>(k)) * (j + 0.5), 900.0);
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(secs));
}

double random_unit() {
  const std::string id = uuid::v4();
  uint64_t bits = 0;
  int digits = 0;
  for (const char c : id) {
    if (digits == 16) break;
    int v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;  // hyphen
    }
    bits = (bits << 4) | static_cast<uint64_t>(v);
    ++digits;
  }
  return std::ldexp(static_cast<double>(bits), -64);
}

std::string iso(UtcTime t) { return time::rfc3339_millis(t); }

std::string stop_path(std::string_view server_id) {
  return std::string(kSessionsPath) + "/" + url::encode_path_segment(server_id) + ":stop";
}

std::string batch_body(const std::vector<const PendingItem*>& items,
                       std::string_view server_session_id) {
  json::Value list = json::Value::array();
  for (const PendingItem* item : items) list.push_back(item->payload);
  json::Value body = json::Value::object();
  body["items"] = std::move(list);
  body["session_id"] = std::string(server_session_id);
  return json::compact(body);
}

std::string refusal_text(const ApiError& e) { return std::to_string(e.status) + ": " + e.message; }

std::timed_mutex& pass_mutex() {
  static std::timed_mutex m;
  return m;
}

namespace {

std::string system_text(int code) {
  return std::error_code(code, std::system_category()).message();
}

// "/a/b/" and "/a/./b" name the directory "/a/b" too.
std::filesystem::path normal_dir(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

Result<std::vector<uint8_t>, std::string> read_screenshot(const std::filesystem::path& dir,
                                                          std::string_view stored_path) {
  const std::filesystem::path path{std::string(stored_path)};
  const auto name = path.filename();
  // The store keeps the path's text with invalid UTF-8 replaced, so a data
  // directory whose name is not UTF-8 is only recognised as text, and the
  // file is opened inside `dir` itself.
  if (stored_path.empty() || name.empty() || name == "." || name == ".." ||
      text::decode_lossy(normal_dir(path.parent_path()).native()) !=
          text::decode_lossy(normal_dir(dir).native())) {
    return err(std::string("not inside the screenshot directory"));
  }

  const auto file = dir / name;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return err(system_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(system_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string("not a regular file"));

  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_text(errno));
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return bytes;
}

std::string file_name_of(std::string_view stored_path) {
  const std::filesystem::path path{std::string(stored_path)};
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return {};
  return text::decode_lossy(name.native());
}

// ---- the pass ---------------------------------------------------------------------

namespace {

// The service already has what the request would give it: the request id
// went before with another body (a record sent from memory at the end of
// an earlier run, which the next start made again from what it had).
bool already_has(const ApiError& e) { return e.code == "idempotency_key_reused"; }

// What the service already has is done: nothing refused, nothing given up.
void known(std::string_view what, const ApiError& e, std::vector<log::Field> fields) {
  fields.insert(fields.begin(), {{"what", what}, {"status", e.status}});
  log::warn(kTarget, "[Outbox] event=already_known", std::move(fields));
}

// One request of a session's pending items, and the request id it goes
// under.
struct Chunk {
  std::vector<const PendingItem*> items;
  std::string request_id;
};

// A session's pending items as requests: up to kBatchSize in a batch, in
// their order, under a new id (one alone under its own). A time log with a
// shared id (made from its session and its stored start) always goes
// alone under that id: the request and its body are then the same
// whoever sends it (a delivery from memory, the store once it has the
// row, the next start from the journal's note), never a group whose body
// depends on what else waited with it.
std::vector<Chunk> chunks_of(const std::vector<const PendingItem*>& items) {
  std::vector<Chunk> out;
  std::vector<const PendingItem*> batch;
  const auto close_batch = [&] {
    if (batch.empty()) return;
    std::string id = batch.size() == 1 ? batch.front()->request_id : uuid::v4();
    out.push_back({std::exchange(batch, {}), std::move(id)});
  };
  for (const PendingItem* item : items) {
    if (item->shared) {
      out.push_back({{item}, item->request_id});
      continue;
    }
    batch.push_back(item);
    if (batch.size() == outbox::kBatchSize) close_batch();
  }
  close_batch();
  return out;
}

// How a step of the pass ended.
enum class Step {
  Next,          // go on
  BackOff,       // the session steps back the "sessions" queue off and leave
  RetryLater,    // this kind is done for the pass
  Unauthorized,  // end the pass with the flag
  Abandon,       // the drain's deadline or the agent's end cut the pass off
  UserChanged,   // another user's sign-in is stored now; end the pass
};

class Pass {
 public:
  Pass(const AuthClient& client, AnyOutboxStore& outbox, const DeviceInfo* device,
       const WallClock& now, bool force, Deadline deadline)
      : api_(client),
        store_(outbox),
        device_(device),
        now_(now),
        force_(force),
        deadline_(deadline) {}

  PassOutcome run() {
    std::optional<http::DeadlineScope> bound;
    if (deadline_) bound.emplace(*deadline_);

    auto tokens = api_.stored_tokens();
    if (!tokens || !tokens->has_value() || !(**tokens).is_logged_in_at(now_())) {
      report_.not_signed_in = true;
      return {std::move(report_)};
    }
    user_ = (**tokens).user_id.value_or(std::string());
    api_ = api_.for_user(user_);

    if (const Step s = probe(); s != Step::Next) {
      if (s == Step::Abandon) return {std::move(report_), true};
      report_.offline = true;
      return {std::move(report_)};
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
      log::warn(kTarget, "[Outbox] event=cleanup_failed", {{"error", r.error().text()}});
    }
    return {std::move(report_)};
  }

 private:
  PassOutcome finish(Step s) {
    if (s == Step::Abandon) return {std::move(report_), true};
    if (s == Step::UserChanged) {
      log::info(kTarget, "[Outbox] event=pass_ended_user_changed");
      report_.user_changed = true;
      return {std::move(report_)};
    }
    report_.unauthorized = true;
    return {std::move(report_)};
  }

  // The drain's deadline has passed, the agent is ending and every
  // request fails unsent, or the pass gives way to one that must go now
  // (http::InterruptScope): it stops where it stands.
  bool expired() const {
    return http::cancelled() || http::InterruptScope::interrupted() ||
           (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
  }

  // A record counts as delivered only on the service's own answer: JSON,
  // or nothing. A web page (a captive portal's, a proxy's) or any other
  // body answered something else in its place, and the record waits as
  // when the service is not reached. (The create reads its answer for the
  // session's id, so such an answer is no create there either.)
  Result<ApiResult, ApiError> send(std::string_view path, const ApiBody& body,
                                   std::string_view request_id) const {
    auto r = api_.call_with_auth(HttpMethod::Post, path, body, request_id);
    if (r && (r->is_web_page() || !r->json())) return err(ApiError::not_the_service(*r));
    return r;
  }

  // How a failed request ends the pass, whatever it sent: Abandon when the
  // deadline or the agent's end may have cut it off (then nothing is
  // recorded: the record was neither refused nor proven unreachable),
  // UserChanged when another user's sign-in is stored now (nothing was
  // sent), Unauthorized on a 401. None when the failure is the record's own
  // (a refusal, or worth a retry).
  std::optional<Step> ends_pass(const Result<ApiResult, ApiError>& r) const {
    if (expired()) return Step::Abandon;
    if (r.error().is_user_changed()) return Step::UserChanged;
    if (classify(r.error().status) == StatusClass::Unauthorized) return Step::Unauthorized;
    return std::nullopt;
  }

  UtcTime now() const { return now_(); }

  // GET "health" on the short-timeout client, without token: Next when
  // the server answered 2xx, RetryLater when it did not.
  Step probe() {
    auto status = api_.api().probe(kHealthPath);
    if (!status) return expired() ? Step::Abandon : Step::RetryLater;
    if (*status < 200 || *status > 299) return Step::RetryLater;
    return Step::Next;
  }

  // ---- backoff ----

  bool gated(std::string_view queue) {
    if (force_) return false;
    auto state = store_.backoff(queue);
    if (!state || !state->next_attempt) return false;
    const UtcTime t = now();
    const UtcTime next = *state->next_attempt;
    if (!(t < next) || next - t > kMaxHold) return false;
    report_.skipped.emplace_back(queue);
    return true;
  }

  void back_off(std::string_view queue) {
    auto state = store_.backoff(queue);
    uint32_t failures = 1;
    if (state) failures = state->failures == UINT32_MAX ? UINT32_MAX : state->failures + 1;
    const Duration delay = backoff_delay(failures, random_unit());
    (void)store_.set_backoff(queue, Backoff{failures, now() + delay});
    log::info(kTarget, "[Outbox] event=backoff",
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
        const bool listed =
            std::any_of(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(n_create),
                        [&](const SessionRow& c) { return c.local_id == row.local_id; });
        if (!listed) work.push_back(std::move(row));
      }
    }
    std::stable_sort(work.begin(), work.end(), [](const SessionRow& a, const SessionRow& b) {
      return a.started_at < b.started_at;
    });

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
        log::warn(kTarget, "[Outbox] event=mark_open_failed", {{"error", r.error().text()}});
        return Step::BackOff;
      }
    }

    json::Value body = json::Value::object();
    body["started_at"] = iso(row.started_at);
    if (row.task_id && mapper::is_uuid(*row.task_id)) body["task_id"] = *row.task_id;
    // The session's own device, as its create carried it before under the
    // same request id; the run's only for a row that never kept one.
    if (row.device) {
      body["device_id"] = row.device->device_id;
      if (row.device->source_device) body["source_device"] = *row.device->source_device;
    } else if (device_ != nullptr) {
      body["device_id"] = device_->session_device_id();
      if (auto source = device_->source_device()) body["source_device"] = std::move(*source);
    }
    if (backfill) body["ended_at"] = iso(*row.ended_at);

    auto r = api_.call_with_auth(HttpMethod::Post, kSessionsPath, ApiBody::Json{body},
                                 backfill ? row.backfill_req_id : row.open_req_id);
    if (r) {
      std::optional<std::string> id;
      if (auto doc = r->json()) id = json::get_string(*doc, "id");
      // An empty id could never name the session in a later stop.
      if (!id || id->empty()) {
        log::warn(kTarget, "[Outbox] event=session_create_no_id");
        return Step::BackOff;
      }
      const bool adopted = r->status == 200;
      if (adopted)
        log::warn(kTarget, "[Outbox] event=session_adopted", {{"session", row.local_id}});
      if (auto set = store_.set_server_id(row.local_id, *id, adopted, backfill); !set) {
        log::error(kTarget, "[Outbox] event=set_server_id_failed", {{"error", set.error().text()}});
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
    if (classify(e.status) == StatusClass::RetryLater) return Step::BackOff;
    if (e.status == 404 && row.task_id) {
      // The task is gone on the server; the session is worth more than
      // its task, so it is sent again without one, under new ids.
      (void)store_.drop_session_task(row.local_id);
      return Step::BackOff;
    }
    (void)store_.kill_session(row.local_id, refusal_text(e));
    ++report_.dead;
    return Step::Next;
  }

  Step stop_session(const SessionRow& row, const std::string& server_id) {
    const json::Value body = {{"ended_at", iso(*row.ended_at)}};
    auto r = send(stop_path(server_id), ApiBody::Json{body}, row.stop_req_id);
    if (r) {
      (void)store_.mark_stop_synced(row.local_id);
      ++report_.sent;
      reset(outbox::kSessionsQueue);
      return Step::Next;
    }

    if (auto end = ends_pass(r)) return *end;
    const ApiError& e = r.error();
    if (classify(e.status) == StatusClass::RetryLater) return Step::BackOff;
    if (e.status == 404) {
      log::warn(kTarget, "[Outbox] event=session_stop_gone", {{"session", row.local_id}});
      (void)store_.mark_stop_synced(row.local_id);
      return Step::Next;
    }
    // The service has an end for it already: one that went from memory at
    // the end of an earlier run, where the store kept another (its last
    // mark before a crash). The service's is the session's end.
    if (e.status == 409 || already_has(e)) {
      known("session_stop", e, {{"session", row.local_id}});
      (void)store_.mark_stop_synced(row.local_id);
      reset(outbox::kSessionsQueue);
      return Step::Next;
    }
    log::error(kTarget, "[Outbox] event=session_stop_rejected",
               {{"session", row.local_id}, {"status", e.status}, {"error", e.message}});
    (void)store_.mark_stop_failed(row.local_id, refusal_text(e));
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
      for (auto& chunk : chunks_of(items)) {
        if (expired()) return Step::Abandon;
        BatchRow batch;
        batch.request_id = std::move(chunk.request_id);
        batch.server_session_id = std::string(session_id);
        batch.body = batch_body(chunk.items, session_id);
        std::vector<std::string> ids;
        ids.reserve(chunk.items.size());
        for (const PendingItem* item : chunk.items) ids.push_back(item->id);

        // A batch that cannot be stored is not sent: its request id would
        // be lost with it. The items wait (the ledger says so once).
        auto created = store_.create_batch(kind, session_id, batch.request_id, batch.body, ids);
        if (!created) return Step::Next;
        batch.id = std::move(*created);
        const Step s = send_batch(batch, kind);
        if (s == Step::Next) continue;
        return s;
      }
    }
    return Step::Next;
  }

  Step send_batch(const BatchRow& batch, OutboxKind kind) {
    auto r = send(outbox::endpoint(kind), ApiBody::JsonText{batch.body}, batch.request_id);
    if (r) {
      confirmed_.push_back(batch.id);
      ++report_.sent;
      reset(outbox::kind_name(kind));
      return Step::Next;
    }

    if (auto end = ends_pass(r)) return *end;
    const ApiError& e = r.error();
    if (already_has(e)) {
      known(outbox::kind_name(kind), e, {{"request", batch.request_id}});
      confirmed_.push_back(batch.id);
      reset(outbox::kind_name(kind));
      return Step::Next;
    }
    if (classify(e.status) == StatusClass::Rejected) {
      (void)store_.dead_letter_batch(batch.id, refusal_text(e));
      ++report_.dead;
      return Step::Next;
    }
    auto attempts = store_.fail_batch(batch.id, e.message, counts_attempt(e.status));
    if (attempts && *attempts > kMaxAttempts) {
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
        r = send(outbox::endpoint(kind), ApiBody::Json{item.payload}, item.request_id);
      } else {
        const std::string path = item.attachment_path.value_or(std::string());
        auto bytes = read_screenshot(store_.screenshot_dir(), path);
        if (!bytes) {
          // Refused as the server would refuse an upload without a file.
          give_up(item, refusal_text(ApiError::from_response(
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
      if (already_has(e)) {
        known(outbox::kind_name(kind), e, {{"request", item.request_id}});
        (void)store_.complete_item(item.id);
        reset(outbox::kind_name(kind));
        continue;
      }
      if (classify(e.status) == StatusClass::Rejected) {
        give_up(item, refusal_text(e));
        continue;
      }
      auto attempts = store_.fail_item(item.id, e.message, counts_attempt(e.status));
      if (attempts && *attempts > kMaxAttempts) give_up(item, e.message);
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
    form.text_fields.emplace_back("captured_at",
                                  json::get_string(item.payload, "captured_at").value_or(""));
    form.file_field = "file";
    form.file_name = file_name_of(item.attachment_path.value_or(""));
    if (form.file_name.empty()) form.file_name = item.id + ".jpg";
    form.mime_type = "image/jpeg";
    form.bytes = std::move(bytes);
    return send(outbox::endpoint(OutboxKind::Screenshot), ApiBody::Multipart{form},
                item.request_id);
  }

  AuthClient api_;         // bound to the pass's user once it is known
  AnyOutboxStore& store_;  // a copy of the flusher's store
  const DeviceInfo* device_;
  const WallClock& now_;
  const bool force_;
  const Deadline deadline_;
  std::string user_;
  FlushReport report_;
  std::vector<std::string> confirmed_;  // batches the server took, not yet recorded
};

}  // namespace

PassOutcome run_pass(const AuthClient& client, AnyOutboxStore& outbox, const DeviceInfo* device,
                     const WallClock& now, bool force, Deadline deadline) {
  return Pass(client, outbox, device, now, force, deadline).run();
}

std::optional<FlushReport> drain(Duration timeout,
                                 const std::function<PassOutcome(Deadline)>& pass) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // What the passes so far sent, with the flags of the last one to complete.
  std::optional<FlushReport> total;
  while (Clock::now() < deadline) {
    std::unique_lock lock(pass_mutex(), std::defer_lock);
    if (!lock.try_lock_until(deadline)) break;
    PassOutcome outcome = pass(deadline);
    FlushReport& r = outcome.report;
    if (outcome.cut_off) {
      if (r.sent == 0 && r.dead == 0) break;
      if (!total) total.emplace();
      total->sent += r.sent;
      total->dead += r.dead;
      break;
    }
    const bool last =
        r.sent == 0 || r.not_signed_in || r.offline || r.unauthorized || r.user_changed;
    if (total) {
      r.sent += total->sent;
      r.dead += total->dead;
    }
    total = std::move(r);
    if (last) break;
  }
  return total;
}

void copy_backoff(AnyOutboxStore& from, AnyOutboxStore& to) {
  const auto copy = [&](std::string_view queue) {
    auto state = from.backoff(queue);
    if (state && state->next_attempt) (void)to.set_backoff(queue, *state);
  };
  copy(outbox::kSessionsQueue);
  for (const OutboxKind kind : outbox::kAllKinds) copy(outbox::kind_name(kind));
}

FlushReport pass_failed(const std::exception& e) {
  log::error(kTarget, "[Outbox] event=pass_failed", {{"error", e.what()}});
  return FlushReport{};
}

}  // namespace tlw::flusher
