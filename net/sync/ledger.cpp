/*
 * Keeps the answers the outbox store failed to record and shows the store to a pass through them.
 * Each LedgerStore write goes to the inner store first; when that write fails, the answer is kept
 * in the Ledger's maps and success is still returned, so the pass goes on. Each read drops the
 * rows the ledger has already answered, tries to write those answers again, and clears the ones
 * that stick. With a mirror, every answer and back-off is also marked in the mirror ledger,
 * whatever the inner store said. Bulk writers copy the maps under `m_` and write to the store
 * without holding it.
 */
#include "net/sync/ledger.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace tlw::flusher {
namespace {

constexpr std::string_view kTarget = "tlw::core::sync::flusher";

}  // namespace

// ---- Ledger -------------------------------------------------------------------

void Ledger::item(std::string id, Answer answer) {
  std::lock_guard lock(m_);
  // A later answer for the same id replaces the earlier one, so only the last answer is written.
  items_.insert_or_assign(std::move(id), std::move(answer));
}

void Ledger::forget_items(const std::vector<std::string>& ids) {
  std::lock_guard lock(m_);
  // Nothing waits, so the lookups are skipped.
  if (items_.empty()) return;
  for (const auto& id : ids) {
    if (auto it = items_.find(id); it != items_.end()) items_.erase(it);
  }
}

void Ledger::batch(std::string id, Answer answer) {
  std::lock_guard lock(m_);
  batches_.insert_or_assign(std::move(id), std::move(answer));
}

void Ledger::created(std::string local_id, std::string server_id, bool adopted, bool stop_synced) {
  std::lock_guard lock(m_);
  // operator[] makes empty marks for a new session; only `created` is replaced, so the session's
  // other marks stay.
  sessions_[std::move(local_id)].created = Created{std::move(server_id), adopted, stop_synced};
}

void Ledger::open_attempted(std::string local_id) {
  std::lock_guard lock(m_);
  sessions_[std::move(local_id)].open_attempted = true;
}

void Ledger::stop_synced(std::string local_id) {
  std::lock_guard lock(m_);
  sessions_[std::move(local_id)].stop_synced = true;
}

void Ledger::stop_refused(std::string local_id, std::string reason) {
  std::lock_guard lock(m_);
  sessions_[std::move(local_id)].stop_refused = std::move(reason);
}

void Ledger::killed(std::string local_id, std::string reason) {
  std::lock_guard lock(m_);
  sessions_[std::move(local_id)].killed = std::move(reason);
}

void Ledger::backoff(std::string queue, Backoff backoff) {
  std::lock_guard lock(m_);
  backoff_.insert_or_assign(std::move(queue), backoff);
}

void Ledger::backoff_recorded(std::string_view queue) {
  std::lock_guard lock(m_);
  // Once the store holds the queue's state, a copy kept here would hide later store values from
  // LedgerStore::backoff, so it is dropped.
  if (auto it = backoff_.find(queue); it != backoff_.end()) backoff_.erase(it);
}

bool Ledger::batches_failing() const {
  std::lock_guard lock(m_);
  return batches_failing_;
}

size_t Ledger::size() const {
  std::lock_guard lock(m_);
  // Counts ids, not marks: a session with three marks counts one. Back-off entries are left out.
  return items_.size() + batches_.size() + sessions_.size();
}

void Ledger::replay_into(AnyOutboxStore& store) const {
  std::map<std::string, Answer, std::less<>> items;
  std::map<std::string, SessionMarks, std::less<>> sessions;
  {
    // Copies are taken under the lock so that the store writes below run without holding `m_`.
    std::lock_guard lock(m_);
    items = items_;
    sessions = sessions_;
  }
  // Results are ignored and nothing is cleared: the marks stay here for the store they stand in
  // for. Batches are not replayed.
  for (const auto& [id, answer] : items) (void)write_item(store, id, answer);
  for (const auto& [id, marks] : sessions) (void)write_session(store, id, marks);
}

bool Ledger::write_item(AnyOutboxStore& store, const std::string& id, const Answer& a) {
  // A taken item is completed, a refused one dead-lettered with its reason.
  return a.taken ? store.complete_item(id).ok() : store.dead_letter_item(id, a.reason).ok();
}

bool Ledger::write_session(AnyOutboxStore& store, const std::string& id,
                           const SessionMarks& marks) {
  // Each mark is tried, whatever became of the one before.
  bool all = true;
  // Each store call has already run before its result reaches `write`, so one failed mark never
  // stops the later ones; `all` only records whether any failed.
  const auto write = [&all](const OutboxResult<void>& r) { all = all && r.ok(); };
  if (marks.open_attempted) write(store.mark_open_attempted(id));
  if (marks.created) {
    write(store.set_server_id(id, marks.created->server_id, marks.created->adopted,
                              marks.created->stop_synced));
  }
  if (marks.stop_synced) write(store.mark_stop_synced(id));
  if (marks.stop_refused) write(store.mark_stop_failed(id, *marks.stop_refused));
  if (marks.killed) write(store.kill_session(id, *marks.killed));
  return all;
}

size_t Ledger::write_into(AnyOutboxStore& store) {
  std::map<std::string, Answer, std::less<>> items;
  std::map<std::string, Answer, std::less<>> batches;
  std::map<std::string, SessionMarks, std::less<>> sessions;
  std::map<std::string, Backoff, std::less<>> backoff;
  {
    std::lock_guard lock(m_);
    items = items_;
    batches = batches_;
    sessions = sessions_;
    backoff = backoff_;
  }
  // Erases one written entry under the lock; entries the store refused stay for a later call.
  const auto done = [this](auto& map, const std::string& id) {
    std::lock_guard lock(m_);
    if (auto it = map.find(id); it != map.end()) map.erase(it);
  };
  // Batches first: a batch's items go with it.
  for (const auto& [id, a] : batches) {
    // Each batch gets its own one-element call, so one refused batch does not keep the others in
    // memory.
    if (a.taken ? store.complete_batches({id}) : store.dead_letter_batch(id, a.reason))
      done(batches_, id);
  }
  for (const auto& [id, a] : items) {
    if (write_item(store, id, a)) done(items_, id);
  }
  for (const auto& [id, marks] : sessions) {
    if (write_session(store, id, marks)) done(sessions_, id);
  }
  for (const auto& [queue, state] : backoff) {
    // Back-off states are written last; each one the store takes is removed from memory.
    if (store.set_backoff(queue, state)) done(backoff_, queue);
  }
  // What is left: items, batches and sessions the store refused, back-off not counted.
  return size();
}

// ---- LedgerStore: reads ------------------------------------------------------------

namespace {

using Answers = std::map<std::string, Ledger::Answer, std::less<>>;

// Takes out of `rows` those whose answer waits in `answers` (the caller
// holds the ledger's lock), with that answer.
template <class Row>
std::vector<std::pair<std::string, Ledger::Answer>> take_answered(std::vector<Row>& rows,
                                                                  const Answers& answers) {
  // Example: rows a, b, c with the ledger holding b as taken give rows a, c and taken = [(b,
  // taken)].
  std::vector<std::pair<std::string, Ledger::Answer>> taken;
  if (answers.empty()) return taken;
  std::erase_if(rows, [&](const Row& row) {
    const auto it = answers.find(row.id);
    if (it == answers.end()) return false;
    taken.emplace_back(it->first, it->second);
    return true;
  });
  return taken;
}

}  // namespace

template <class Write>
void LedgerStore::write_answers(const std::vector<std::pair<std::string, Ledger::Answer>>& answered,
                                std::map<std::string, Ledger::Answer, std::less<>>& answers,
                                std::string_view op, Write write) {
  // Runs without the ledger lock while the inner store is written; the lock is taken only to erase
  // an answer once it is written.
  for (const auto& [id, answer] : answered) {
    const auto written = write(id, answer);
    wrote(written, op);
    // A failed write keeps the answer, so the next read hides the row again and tries once more.
    if (!written) continue;
    std::lock_guard lock(ledger_.m_);
    if (auto it = answers.find(id); it != answers.end()) answers.erase(it);
  }
}

OutboxResult<std::vector<PendingItem>> LedgerStore::pending_items(OutboxKind kind,
                                                                  std::string_view user_id,
                                                                  int64_t limit) {
  auto r = inner_.pending_items(kind, user_id, limit);
  // A failed read is passed on as it is; the ledger is not consulted.
  if (!r) return r;
  std::vector<std::pair<std::string, Ledger::Answer>> answered;
  {
    std::lock_guard lock(ledger_.m_);
    // An item whose session the service created waits no longer for the
    // store to learn the session's id.
    if (!ledger_.sessions_.empty()) {
      // Example: an item of local session L with no server id, while the ledger holds a server id
      // S for L, leaves with S, so it can join a batch.
      for (PendingItem& item : *r) {
        if (item.server_session_id) continue;
        const auto it = ledger_.sessions_.find(item.local_session_id);
        if (it != ledger_.sessions_.end() && it->second.created) {
          item.server_session_id = it->second.created->server_id;
        }
      }
    }
    // Filled and filtered under one lock, so the two see the same ledger state.
    answered = take_answered(*r, ledger_.items_);
  }
  // Writes happen after the lock is released; the returned rows already lack the answered items
  // whether or not these writes succeed.
  write_answers(answered, ledger_.items_, "item",
                [&](const std::string& id, const Ledger::Answer& a) {
                  return a.taken ? inner_.complete_item(id) : inner_.dead_letter_item(id, a.reason);
                });
  return r;
}

OutboxResult<std::vector<BatchRow>> LedgerStore::inflight_batches(OutboxKind kind,
                                                                  std::string_view user_id) {
  auto r = inner_.inflight_batches(kind, user_id);
  if (!r) return r;
  std::vector<std::pair<std::string, Ledger::Answer>> answered;
  {
    std::lock_guard lock(ledger_.m_);
    answered = take_answered(*r, ledger_.batches_);
  }
  write_answers(
      answered, ledger_.batches_, "batch", [&](const std::string& id, const Ledger::Answer& a) {
        return a.taken ? inner_.complete_batches({id}) : inner_.dead_letter_batch(id, a.reason);
      });
  return r;
}

OutboxResult<std::vector<SessionRow>> LedgerStore::settle_sessions(
    OutboxResult<std::vector<SessionRow>> r, bool to_stop) {
  if (!r) return r;
  std::vector<std::pair<size_t, Ledger::SessionMarks>> found;
  {
    std::lock_guard lock(ledger_.m_);
    // With no session marks, the rows are returned untouched.
    if (ledger_.sessions_.empty()) return r;
    for (size_t i = 0; i < r->size(); ++i) {
      if (auto it = ledger_.sessions_.find((*r)[i].local_id); it != ledger_.sessions_.end()) {
        // Marks are copied with their row index so the store writes below run unlocked.
        found.emplace_back(i, it->second);
      }
    }
  }
  std::vector<bool> gone(r->size(), false);
  for (auto& [index, marks] : found) {
    SessionRow& row = (*r)[index];
    const std::string id = row.local_id;
    // What is written is cleared from the ledger; the row reads as the
    // store will hold it either way.
    Ledger::SessionMarks written;
    // `written` uses the marks struct as a set of flags: a field is set only when the store took
    // that write.
    const auto write = [&](const OutboxResult<void>& result, auto clear) {
      wrote(result, "session");
      if (result) clear(written);
    };
    if (marks.killed) {
      // A killed session leaves the result even when the kill could not be written; the mark then
      // stays for the next read.
      write(inner_.kill_session(id, *marks.killed), [](auto& w) { w.killed = std::string(); });
      gone[index] = true;
    }
    if (marks.open_attempted) {
      write(inner_.mark_open_attempted(id), [](auto& w) { w.open_attempted = true; });
      row.open_attempted = true;
    }
    if (marks.created) {
      const auto& c = *marks.created;
      write(inner_.set_server_id(id, c.server_id, c.adopted, c.stop_synced),
            [](auto& w) { w.created = Ledger::Created{}; });
      // The row is updated whether or not the write succeeded, so the pass sees the session as the
      // store will hold it.
      row.server_id = c.server_id;
      if (c.stop_synced) row.stop_synced = true;
    }
    if (marks.stop_synced) {
      write(inner_.mark_stop_synced(id), [](auto& w) { w.stop_synced = true; });
      row.stop_synced = true;
    }
    if (marks.stop_refused) {
      write(inner_.mark_stop_failed(id, *marks.stop_refused),
            [](auto& w) { w.stop_refused = std::string(); });
      // Refused for good: nothing more is sent for its end.
      row.stop_synced = true;
    }
    // Only the stop list drops rows whose end is synced or refused; the create list keeps them, as
    // they may still need creating.
    if (to_stop && row.stop_synced) gone[index] = true;
    // The entry is looked up again, as the lock was released for the writes; only written marks
    // are cleared, and the entry goes once nothing is left.
    std::lock_guard lock(ledger_.m_);
    auto it = ledger_.sessions_.find(id);
    if (it == ledger_.sessions_.end()) continue;
    Ledger::SessionMarks& left = it->second;
    if (written.killed) left.killed.reset();
    if (written.open_attempted) left.open_attempted = false;
    if (written.created) left.created.reset();
    if (written.stop_synced) left.stop_synced = false;
    if (written.stop_refused) left.stop_refused.reset();
    if (left.empty()) ledger_.sessions_.erase(it);
  }
  std::vector<SessionRow> kept;
  kept.reserve(r->size());
  // Rows keep their original order, minus the gone ones.
  for (size_t i = 0; i < r->size(); ++i) {
    if (!gone[i]) kept.push_back(std::move((*r)[i]));
  }
  return kept;
}

OutboxResult<std::vector<SessionRow>> LedgerStore::sessions_to_create(std::string_view user_id) {
  return settle_sessions(inner_.sessions_to_create(user_id), false);
}

OutboxResult<std::vector<SessionRow>> LedgerStore::sessions_to_stop(std::string_view user_id) {
  return settle_sessions(inner_.sessions_to_stop(user_id), true);
}

OutboxResult<Backoff> LedgerStore::backoff(std::string_view queue) {
  {
    std::lock_guard lock(ledger_.m_);
    // A state held here is one the store refused, so it is used ahead of the store's value.
    if (auto it = ledger_.backoff_.find(queue); it != ledger_.backoff_.end()) return it->second;
  }
  return inner_.backoff(queue);
}

// ---- LedgerStore: answers --------------------------------------------------------------

void LedgerStore::wrote(const OutboxResult<void>& r, std::string_view op) {
  std::unique_lock lock(ledger_.m_);
  if (!r) {
    // Failures are logged once per episode: only the switch from working to failing is logged.
    if (ledger_.failing_) return;
    ledger_.failing_ = true;
    // The lock is released before logging.
    lock.unlock();
    log::warn(kTarget, "[Outbox] event=record_failed", {{"op", op}, {"error", r.error().text()}});
    return;
  }
  if (!ledger_.failing_) return;
  ledger_.failing_ = false;
  // Counted while still locked, as the maps may change once it is released.
  const size_t waiting = ledger_.items_.size() + ledger_.batches_.size() + ledger_.sessions_.size();
  lock.unlock();
  log::info(kTarget, "[Outbox] event=record_recovered", {{"waiting", waiting}});
}

std::vector<std::string> LedgerStore::items_of(std::string_view batch_id) const {
  // Empty for a batch not created through this LedgerStore, or when there is no mirror, as the map
  // is filled only then.
  if (auto it = batch_items_.find(batch_id); it != batch_items_.end()) return it->second;
  return {};
}

void LedgerStore::mirror_items(const std::string& batch_id, const Ledger::Answer& answer) {
  if (mirror_ == nullptr) return;
  // A batch that went from memory before is kept under the same id in the
  // other store as well (its records written there since): done there too.
  mirror_->batch(batch_id, answer);
  // Example: scratch batch B of items x and y, taken, marks batch B and items x and y as taken in
  // the mirror.
  for (auto& id : items_of(batch_id)) mirror_->item(std::move(id), answer);
}

OutboxResult<std::string> LedgerStore::create_batch(OutboxKind kind,
                                                    std::string_view server_session_id,
                                                    std::string_view request_id,
                                                    std::string_view body,
                                                    const std::vector<std::string>& item_ids) {
  auto r = inner_.create_batch(kind, server_session_id, request_id, body, item_ids);
  std::unique_lock lock(ledger_.m_);
  if (!r) {
    // The items stay pending in the store: said once while it lasts.
    if (ledger_.batches_failing_) return r;
    ledger_.batches_failing_ = true;
    lock.unlock();
    log::warn(kTarget, "[Outbox] event=create_batch_failed", {{"error", r.error().text()}});
    return r;
  }
  if (ledger_.batches_failing_) {
    ledger_.batches_failing_ = false;
    lock.unlock();
    log::info(kTarget, "[Outbox] event=create_batch_recovered");
  }
  // Recorded only with a mirror, since mirror_items is its only reader.
  if (mirror_ != nullptr) batch_items_.insert_or_assign(*r, item_ids);
  return r;
}

OutboxResult<void> LedgerStore::complete_batches(const std::vector<std::string>& batch_ids) {
  auto r = inner_.complete_batches(batch_ids);
  wrote(r, "batch");
  for (const auto& id : batch_ids) {
    // Kept in memory only when the store failed; empty braces give a taken answer.
    if (!r) ledger_.batch(id, {});
    // The mirror is marked whatever the inner store said.
    mirror_items(id, {});
  }
  // Success whatever the store said: a failure now lives in the ledger, and the pass goes on as if
  // recorded.
  return {};
}

OutboxResult<void> LedgerStore::dead_letter_batch(std::string_view batch_id,
                                                  std::string_view error) {
  auto r = inner_.dead_letter_batch(batch_id, error);
  wrote(r, "batch");
  // Refused answers carry the error text they are dead-lettered with.
  const Ledger::Answer refused{false, std::string(error)};
  if (!r) ledger_.batch(std::string(batch_id), refused);
  mirror_items(std::string(batch_id), refused);
  return {};
}

OutboxResult<void> LedgerStore::complete_item(std::string_view item_id) {
  auto r = inner_.complete_item(item_id);
  wrote(r, "item");
  if (!r) ledger_.item(std::string(item_id), {});
  if (mirror_ != nullptr) mirror_->item(std::string(item_id), {});
  return {};
}

OutboxResult<void> LedgerStore::dead_letter_item(std::string_view item_id, std::string_view error) {
  auto r = inner_.dead_letter_item(item_id, error);
  wrote(r, "item");
  const Ledger::Answer refused{false, std::string(error)};
  // As with batches, memory holds the answer only when the store refused it; the mirror is marked
  // in every case.
  if (!r) ledger_.item(std::string(item_id), refused);
  if (mirror_ != nullptr) mirror_->item(std::string(item_id), refused);
  return {};
}

OutboxResult<void> LedgerStore::set_backoff(std::string_view queue, Backoff backoff) {
  auto r = inner_.set_backoff(queue, backoff);
  // Kept in memory while the store refuses it, so that a queue that failed
  // still waits before its next try.
  if (r) {
    ledger_.backoff_recorded(queue);
  } else {
    // The failed queue still waits before its next try, since the in-memory state is read first by
    // LedgerStore::backoff.
    ledger_.backoff(std::string(queue), backoff);
  }
  // The same service: a queue that must wait there waits here too.
  if (mirror_ != nullptr) mirror_->backoff(std::string(queue), backoff);
  return {};
}

OutboxResult<void> LedgerStore::mark_open_attempted(std::string_view local_id) {
  // Unlike the answers, this mark comes before its request, which may then
  // go whatever the store says: on a full disk the session is created at
  // the service at once rather than at the run's end. The other create
  // form (with the end, under another request id) never follows it: in
  // this run the ledger says the open went, the store writes the mark
  // with the session's end whenever that is written
  // (SqliteStore::remember_open), and a session a crash left open is
  // closed as one whose open may have gone
  // (SqliteStore::recover_open_sessions).
  auto r = inner_.mark_open_attempted(local_id);
  wrote(r, "session");
  // Kept here on failure; the pass still gets success and may send the open.
  if (!r) ledger_.open_attempted(std::string(local_id));
  if (mirror_ != nullptr) mirror_->open_attempted(std::string(local_id));
  return {};
}

OutboxResult<void> LedgerStore::set_server_id(std::string_view local_id, std::string_view server_id,
                                              bool adopted, bool stop_synced) {
  auto r = inner_.set_server_id(local_id, server_id, adopted, stop_synced);
  wrote(r, "session");
  // The server id is kept in memory on failure, and pending_items then hands it to the session's
  // items.
  if (!r) ledger_.created(std::string(local_id), std::string(server_id), adopted, stop_synced);
  if (mirror_ != nullptr)
    mirror_->created(std::string(local_id), std::string(server_id), adopted, stop_synced);
  return {};
}

OutboxResult<void> LedgerStore::mark_stop_synced(std::string_view local_id) {
  auto r = inner_.mark_stop_synced(local_id);
  wrote(r, "session");
  // A stop the store could not mark stays in memory, so sessions_to_stop drops the session instead
  // of sending its end again.
  if (!r) ledger_.stop_synced(std::string(local_id));
  if (mirror_ != nullptr) mirror_->stop_synced(std::string(local_id));
  return {};
}

OutboxResult<void> LedgerStore::mark_stop_failed(std::string_view local_id,
                                                 std::string_view error) {
  auto r = inner_.mark_stop_failed(local_id, error);
  wrote(r, "session");
  if (!r) ledger_.stop_refused(std::string(local_id), std::string(error));
  if (mirror_ != nullptr) mirror_->stop_refused(std::string(local_id), std::string(error));
  return {};
}

OutboxResult<void> LedgerStore::kill_session(std::string_view local_id, std::string_view reason) {
  auto r = inner_.kill_session(local_id, reason);
  wrote(r, "session");
  // The kill waits here on failure; sessions_to_create and sessions_to_stop drop the session from
  // then on.
  if (!r) ledger_.killed(std::string(local_id), std::string(reason));
  if (mirror_ != nullptr) mirror_->killed(std::string(local_id), std::string(reason));
  return {};
}

}  // namespace tlw::flusher
