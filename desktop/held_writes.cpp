#include "desktop/held_writes.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "base/variant_record.hpp"

namespace tlw {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::held_writes";

constexpr std::string_view kMarksKind = "marks";

std::string_view kind_of(const RecordWrite& r) {
  return std::visit(
      Overloaded{
          [](const RecordWrite::SessionStarted&) { return std::string_view("session"); },
          [](const RecordWrite::Segment&) { return std::string_view("segment"); },
          [](const RecordWrite::Stop&) { return std::string_view("stop"); },
          [](const RecordWrite::Item& i) { return outbox::kind_name(i.kind); },
      },
      r.what);
}

}  // namespace

void report_refused(const RecordWrite& r, const store::StoreError& e) {
  const std::string error = e.display();
  std::visit(
      Overloaded{
          [&](const RecordWrite::SessionStarted&) {
            log::error(kTarget, "[Tracker] event=start_persist_failed", {{"error", error}});
          },
          [&](const RecordWrite::Segment&) {
            log::error(kTarget, "[Tracker] event=segment_persist_failed", {{"error", error}});
          },
          [&](const RecordWrite::Stop& s) {
            log::error(kTarget, "[Tracker] event=stop_persist_failed",
                       {{"error", error}, {"cause", wire_name(s.cause)}});
          },
          [&](const RecordWrite::Item& i) {
            log::warn(kTarget, "[Outbox] event=enqueue_failed",
                      {{"error", error}, {"kind", outbox::kind_name(i.kind)}});
          },
      },
      r.what);
}

namespace {

size_t text_bytes(const std::optional<std::string>& s) { return s ? s->size() : 0; }

// Why the store cannot take a write, in plain words, and what the user can
// do about it before trying again.
struct Explained {
  std::string_view why;
  std::string_view remedy = "Wait a moment";
};

Explained explain(const WriteFailure& failure) {
  using Kind = store::StoreError::Kind;
  constexpr std::string_view kReadOnly = "its data folder cannot be written to";
  constexpr std::string_view kMakeWritable = "Make its data folder writable for you";
  if (failure.no_room) return {"the disk is full", "Free some space on the disk"};
  const store::StoreError& error = failure.error;
  if (error.kind == Kind::Sqlite) {
    switch (error.code & 0xff) {
      case SQLITE_READONLY: return {kReadOnly, kMakeWritable};
      case SQLITE_IOERR: return {"the disk reported an error"};
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        return {"its database is in use by another program",
                "Close the program that uses its database"};
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB: return {"its database is damaged"};
      case SQLITE_CANTOPEN: return {"its database cannot be opened"};
      case SQLITE_NOMEM: return {"the computer is out of memory"};
      default: return {"its database refused the write"};
    }
  }
  if (error.kind == Kind::Io) {
    switch (error.code) {
      case EROFS:
      case EACCES:
      case EPERM: return {kReadOnly, kMakeWritable};
      default: return {"the disk reported an error"};
    }
  }
  if (error.kind == Kind::LockPoisoned) return {"an internal error stopped its database"};
  return {"its database refused the write"};
}

}  // namespace

// ---- RecordWrite ------------------------------------------------------------

RecordWrite RecordWrite::session_started(std::string user, UtcTime created, TimeZone zone,
                                         TrackerEffect started,
                                         std::optional<SessionDevice> device) {
  return RecordWrite{
      std::move(user), created, zone, {}, SessionStarted{std::move(started), std::move(device)}};
}

RecordWrite RecordWrite::segment(std::string user, UtcTime created, TimeZone zone,
                                 Segment segment) {
  auto ids = store::ItemIds::fresh(store::segment_row_count(segment.closed, zone));
  return RecordWrite{std::move(user), created, zone, std::move(ids), std::move(segment)};
}

RecordWrite RecordWrite::stop(std::string user, UtcTime created, TimeZone zone, Stop stop) {
  auto ids = store::ItemIds::fresh(store::stop_row_count(stop.effects, zone));
  return RecordWrite{std::move(user), created, zone, std::move(ids), std::move(stop)};
}

RecordWrite RecordWrite::item(std::string user, UtcTime created, TimeZone zone, Item item) {
  return RecordWrite{std::move(user), created, zone, store::ItemIds::fresh(1), std::move(item)};
}

bool RecordWrite::of_time() const {
  const auto* item = std::get_if<Item>(&what);
  return item == nullptr || item->kind == OutboxKind::IdleEvent;
}

size_t RecordWrite::bytes() const {
  size_t n = sizeof(RecordWrite) + user_id.size();
  for (const auto& id : ids) n += sizeof(id) + id.id.size() + id.request_id.size();
  n += std::visit(
      Overloaded{
          [](const SessionStarted&) { return size_t{256}; },
          [](const Segment& s) { return s.session_id.size() + 256 + text_bytes(s.task_id); },
          [](const Stop& s) { return s.effects.size() * 256 + text_bytes(s.comment); },
          [](const Item& i) { return i.session_id.size() + i.payload.size(); },
      },
      what);
  return n;
}

store::StoreResult<void> RecordWrite::write_to(store::SqliteStore& store) const {
  using Void = store::StoreResult<void>;
  return std::visit(Overloaded{
                        [&](const SessionStarted& r) -> Void {
                          return store.record_session_started(user_id, r.effect, r.device);
                        },
                        [&](const Segment& r) -> Void {
                          auto written =
                              store.record_segment(user_id, r.session_id, r.closed, r.task_id, r.at,
                                                   created_at, zone, ids);
                          if (!written) return err(std::move(written).error());
                          return {};
                        },
                        [&](const Stop& r) -> Void {
                          auto written = store.record_stop_effects(user_id, r.effects, created_at,
                                                                   zone, r.comment, ids);
                          if (!written) return err(std::move(written).error());
                          return {};
                        },
                        [&](const Item& r) -> Void {
                          return store.enqueue_json(r.kind, user_id, r.session_id, r.payload,
                                                    created_at, ids.at(0));
                        },
                    },
                    what);
}

WriteFailure WriteFailure::of(store::StoreError error, const std::filesystem::path& dir) {
  const bool no_room = store::lacks_room(error, dir);
  return WriteFailure{std::move(error), no_room};
}

std::string save_failure_text(const WriteFailure& failure) {
  return "Tallyweave cannot save your tracked time: " + std::string(explain(failure).why);
}

std::string cannot_leave_text(const std::optional<WriteFailure>& cause, std::string_view action,
                              std::string_view again) {
  std::string text =
      "Tallyweave cannot " + std::string(action) + " yet: your tracked time is not saved";
  if (!cause) return text + ". Wait a moment, then " + std::string(again) + " again.";
  const Explained e = explain(*cause);
  return text + ", because " + std::string(e.why) + ". " + std::string(e.remedy) + ", then " +
         std::string(again) + " again.";
}

// ---- HeldWrites ---------------------------------------------------------------

HeldWrites::Uploads HeldWrites::uploads_of(std::string_view user) const {
  Uploads out;
  std::vector<std::string_view> started;
  for (const RecordWrite& record : held_) {
    if (record.user_id != user) continue;
    // Rows the service already answered (sent from memory) wait to be
    // written, not to be uploaded.
    for (const auto& id : record.ids) {
      if (!id.went || id.went->answer == store::ItemIds::Went::Answer::Unanswered) ++out.rows;
    }
    if (const auto* start = std::get_if<RecordWrite::SessionStarted>(&record.what)) {
      if (const auto* e = start->effect.get_if<TrackerEffect::Started>()) {
        started.push_back(e->local_session_id);
        ++out.sessions;
      }
      continue;
    }
    const auto* stop = std::get_if<RecordWrite::Stop>(&record.what);
    if (stop == nullptr) continue;
    for (const TrackerEffect& e : stop->effects) {
      const auto* closed = e.get_if<TrackerEffect::Closed>();
      if (closed == nullptr) continue;
      if (std::find(started.begin(), started.end(), closed->local_session_id) == started.end()) {
        out.stops_of_stored.push_back(closed->local_session_id);
      }
      break;
    }
  }
  return out;
}

HeldWrites::Change HeldWrites::submit(store::SqliteStore& store, RecordWrite record) {
  if (!empty()) {
    hold(std::move(record));
    return Change::None;
  }
  auto written = record.write_to(store);
  if (written) return Change::None;
  if (!written.error().retryable()) {
    report_refused(record, written.error());
    return Change::None;
  }
  const Change change = fail(store, written.error(), kind_of(record));
  hold(std::move(record));
  return change;
}

HeldWrites::Change HeldWrites::retry(store::SqliteStore& store, std::optional<size_t> max_writes) {
  if (held_.empty() || lent_ > 0) return Change::None;
  const size_t limit = max_writes.value_or(limits_.writes_per_retry);
  for (size_t tried = 0; !held_.empty(); ++tried) {
    if (tried == limit) return Change::None;
    RecordWrite& front = held_.front();
    auto written = front.write_to(store);
    if (!written) {
      if (written.error().retryable()) return fail(store, written.error(), kind_of(front));
      report_refused(front, written.error());
      ++dropped_;
    } else {
      ++written_;
    }
    forget(front);
    held_.pop_front();
  }
  log::info(kTarget, "[Store] event=write_recovered",
            {{"written", written_}, {"dropped", dropped_}});
  return end_episode();
}

std::deque<RecordWrite> HeldWrites::lend() {
  lent_ += held_.size();
  return std::exchange(held_, {});
}

HeldWrites::Change HeldWrites::settle(std::deque<RecordWrite> records, bool sent) {
  lent_ -= std::min(lent_, records.size());
  if (!sent) {
    held_.insert(held_.begin(), std::make_move_iterator(records.begin()),
                 std::make_move_iterator(records.end()));
    return Change::None;
  }
  for (const auto& r : records) forget(r);
  log::info(kTarget, "[Store] event=sent_from_memory",
            {{"records", records.size()}, {"written", written_}});
  if (!empty() || marks_) return Change::None;
  return end_episode();
}

HeldWrites::Kept HeldWrites::give_back(std::deque<RecordWrite> records) {
  lent_ -= std::min(lent_, records.size());
  Kept out;
  const auto all_taken = [](const RecordWrite& r) {
    return std::all_of(r.ids.begin(), r.ids.end(), [](const store::ItemIds& id) {
      return id.went && id.went->answer == store::ItemIds::Went::Answer::Taken;
    });
  };
  // Of a session's segments whose time logs the service took, only what
  // the last one leaves in the session's row (where its open segment
  // begins) is still to be written: a later segment or the stop of the
  // same session writes over it. So a long stretch on a full disk keeps a
  // few records in memory, not one per checkpoint, and each delivery
  // writes only those.
  std::set<std::string_view> later;
  std::vector<bool> drop(records.size(), false);
  for (size_t i = records.size(); i-- > 0;) {
    const RecordWrite& r = records[i];
    if (std::holds_alternative<RecordWrite::Item>(r.what)) {
      drop[i] = !r.ids.empty() && all_taken(r);
      continue;
    }
    if (const auto* segment = std::get_if<RecordWrite::Segment>(&r.what)) {
      drop[i] = all_taken(r) && later.contains(segment->session_id);
      later.insert(segment->session_id);
      continue;
    }
    if (const auto* stop = std::get_if<RecordWrite::Stop>(&r.what)) {
      for (const auto& e : stop->effects) {
        if (const auto* closed = e.get_if<TrackerEffect::Closed>()) later.insert(closed->local_session_id);
      }
    }
  }
  std::deque<RecordWrite> kept;
  for (size_t i = 0; i < records.size(); ++i) {
    if (drop[i]) {
      forget(records[i]);
      ++out.done;
      continue;
    }
    kept.push_back(std::move(records[i]));
  }
  held_.insert(held_.begin(), std::make_move_iterator(kept.begin()),
               std::make_move_iterator(kept.end()));
  if (empty() && !records.empty()) {
    log::info(kTarget, "[Store] event=sent_from_memory",
              {{"records", records.size()}, {"written", written_}});
    // The disk still refuses the marks: not over yet.
    if (!marks_) out.change = end_episode();
  }
  return out;
}

HeldWrites::Change HeldWrites::marks_refused(const store::SqliteStore& store,
                                             const store::StoreError& error) {
  marks_ = true;
  return fail(store, error, kMarksKind);
}

HeldWrites::Change HeldWrites::marks_written() {
  marks_ = false;
  if (!empty() || !failure_) return Change::None;
  log::info(kTarget, "[Store] event=write_recovered",
            {{"written", written_}, {"dropped", dropped_}});
  return end_episode();
}

void HeldWrites::forget(const RecordWrite& record) {
  if (!record.of_time()) detail_bytes_ -= record.bytes();
}

HeldWrites::Change HeldWrites::end_episode() {
  failure_.reset();
  cause_.reset();
  written_ = 0;
  dropped_ = 0;
  drop_logged_ = false;
  return Change::Recovered;
}

HeldWrites::Change HeldWrites::fail(const store::SqliteStore& store, const store::StoreError& error,
                                    std::string_view kind) {
  // The latest cause: what the user can do depends on it.
  cause_ = WriteFailure::of(error, store.data_dir());
  if (failure_) return Change::None;
  failure_ = save_failure_text(*cause_);
  log::error(kTarget, "[Store] event=write_failed", {{"error", error.display()}, {"kind", kind}});
  return Change::Failing;
}

void HeldWrites::hold(RecordWrite record) {
  if (!record.of_time()) {
    const size_t bytes = record.bytes();
    if (size() >= limits_.records || detail_bytes_ + bytes > limits_.detail_bytes) {
      // Activity and app usage go first: they describe the tracked time,
      // the records of time itself are kept longer.
      if (!drop_logged_) {
        drop_logged_ = true;
        log::warn(kTarget, "[Store] event=held_dropped",
                  {{"kind", kind_of(record)}, {"held", size()}, {"held_bytes", detail_bytes_}});
      }
      ++dropped_;
      return;
    }
    detail_bytes_ += bytes;
  } else if (size() >= limits_.records_of_time) {
    log::error(kTarget, "[Store] event=held_dropped",
               {{"kind", kind_of(record)}, {"held", size()}});
    ++dropped_;
    return;
  }
  held_.push_back(std::move(record));
}

}  // namespace tlw
