#include "desktop/outputs.hpp"

#include <cerrno>
#include <cstdint>
#include <exception>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/variant_record.hpp"
#include "desktop/events.hpp"
#include "net/sync/mapper.hpp"

namespace tlw {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::outputs";
// Records written between two folds of the log when leaving with records
// that wait: at most about 800 KB of log.
constexpr size_t kWritesPerFold = 32;

void announce(AppState& s, const TrackingState& rt, HeldWrites::Change change) {
  announce_held(s, rt, change);
}

void submit(AppState& s, TrackingState& rt, RecordWrite record) {
  announce(s, rt, rt.held.submit(s.store, std::move(record)));
}

// An outbox item of one record; a payload that cannot be written as JSON
// is logged and dropped.
template <class ToJson>
void submit_item(AppState& s, TrackingState& rt, OutboxKind kind, const std::string& user,
                 const std::string& session_id, ToJson to_json, UtcTime created_at) {
  std::string payload;
  try {
    payload = json::compact(to_json());
  } catch (const std::exception& e) {
    log::warn(kTarget, "[Outbox] event=serialize_failed",
              {{"error", e.what()}, {"kind", outbox::kind_name(kind)}});
    return;
  }
  submit(s, rt,
         RecordWrite::item(user, created_at, rt.local_tz,
                           RecordWrite::Item{kind, session_id, std::move(payload)}));
}

// A screenshot that cannot be written is given up: the record of time it
// belongs to is kept, the picture is not. Said once while writes fail.
void screenshot_written(AppState& s, const store::StoreResult<void>& written) {
  ScreenshotWrites& w = s.screenshot_writes;
  if (written) {
    if (w.failing.exchange(false)) {
      log::info(kTarget, "[Screenshot] event=write_recovered",
                {{"dropped", w.dropped.exchange(0)}});
    }
    return;
  }
  w.dropped.fetch_add(1);
  if (!w.failing.exchange(true)) {
    log::warn(kTarget, "[Screenshot] event=dropped", {{"error", written.error().display()}});
  }
}

// A screenshot becomes an outbox item, unless records of time wait for room
// on the disk: a picture must not take the room they need (the disk's
// reserve, given back for them). Once they are written, and the disk takes
// writes, pictures are written again, whether the reserve has grown back or
// not.
void store_screenshot(AppState& s, const std::string& user, const std::string& session,
                      UtcTime captured_at, std::string_view jpeg) {
  if (s.screenshot_writes.records_wait.load()) {
    screenshot_written(s, err(store::StoreError::io(ENOSPC)));
    return;
  }
  screenshot_written(s, s.store.enqueue_screenshot(user, session, captured_at, jpeg));
}

// The comment a stop closes with: the user's own words, else the default
// note of the stopped segment's task.
std::optional<std::string> stop_comment(AppState& s, const std::vector<TrackerEffect>& effects,
                                        const std::optional<std::string>& comment) {
  if (comment && !text::trim(*comment).empty()) return comment;
  for (const auto& effect : effects) {
    const auto* log_effect = std::get_if<TrackerEffect::TimeLog>(&effect.value);
    if (log_effect == nullptr || !log_effect->draft.task_id) continue;
    auto note = s.store.get(std::string(state::kDefaultNotePrefix) + *log_effect->draft.task_id);
    if (note && note->has_value()) return **note;
  }
  return std::nullopt;
}

// A closed activity interval is paired with one screenshot: the one held
// for it, or one taken now.
void screenshot_rule(AppState& s, TrackingState& rt, const std::string& user,
                     const std::string& session, bool user_stop) {
  std::optional<Staged> held = std::exchange(rt.staged, std::nullopt);
  const bool screenshots = rt.engine.policy().capture_screenshots;
  if (held && held->session_id == session) {
    if (!screenshots) return;
    if (user_stop) {
      // The interval ends now; the screenshot taken inside it may be minutes old.
      spawn_capture(s, user, session, true);
      return;
    }
    const std::string_view jpeg(reinterpret_cast<const char*>(held->jpeg.data()),
                                held->jpeg.size());
    store_screenshot(s, user, held->session_id, held->captured_at, jpeg);
    return;
  }
  if (screenshots) spawn_capture(s, user, session, true);
}

}  // namespace

void apply_outputs(AppState& s, TrackingState& rt, EngineOutputs outputs,
                   const std::optional<std::string>& comment) {
  const UtcTime created = s.clock.wall_now();
  // What waits is written first: what follows queues behind it.
  write_held(s, rt);
  if (!rt.user_id) return;
  if (!outputs.empty()) {
    // A copy: the outputs may not change the user, but the reference must
    // not depend on that.
    const std::string user = *rt.user_id;
    for (auto& output : outputs) {
      std::visit(
          Overloaded{
              [&](EngineOutput::Stopped& o) {
                rt.staged.reset();
                rt.task_title.reset();
                auto chosen = stop_comment(s, o.effects, comment);
                // Recorded now, or held until it can be: the stop stands
                // either way.
                submit(s, rt,
                       RecordWrite::stop(user, created, rt.local_tz,
                                         RecordWrite::Stop{o.effects, std::move(chosen), o.cause}));
                log::info(kTarget, "[Tracker] event=stopped", {{"cause", wire_name(o.cause)}});
                s.persist_totals(rt, created);
                s.flush_wake.notify();
                s.ui->emit(events::kStopped, json::Value(std::string(wire_name(o.cause))));
                if (o.notice) {
                  rt.notice = *o.notice;
                  s.ui->show_popup(*o.notice);
                }
                if (o.cause == StopCause::ScreenLock || o.cause == StopCause::Sleep)
                  s.ui->show_main();
              },
              [&](EngineOutput::ScreenshotDue& o) {
                if (rt.engine.policy().capture_screenshots) {
                  spawn_capture(s, user, o.local_session_id, false);
                }
              },
              [&](EngineOutput::BucketClosed& o) {
                rt.last_score = o.bucket.activity_score;
                submit_item(
                    s, rt, OutboxKind::ActivityLog, user, o.local_session_id,
                    [&] { return productivity::to_json(o.bucket); }, created);
                screenshot_rule(s, rt, user, o.local_session_id, o.user_stop);
              },
              [&](EngineOutput::BucketCutShort& o) {
                rt.last_score = o.bucket.activity_score;
                submit_item(
                    s, rt, OutboxKind::ActivityLog, user, o.local_session_id,
                    [&] { return productivity::to_json(o.bucket); }, created);
              },
              [&](EngineOutput::AppUsage& o) {
                submit_item(
                    s, rt, OutboxKind::AppUsage, user, o.interval.session_id,
                    [&] { return app_usage::to_json(o.interval); }, created);
              },
              [&](EngineOutput::SegmentChanged& o) {
                submit(s, rt,
                       RecordWrite::segment(
                           user, created, rt.local_tz,
                           RecordWrite::Segment{o.local_session_id, std::move(o.closed),
                                                std::move(o.task_id), o.at}));
              },
              [&](EngineOutput::IdleEvent& o) {
                const auto& idle = o.idle;
                for (const auto& item :
                     mapper::idle_event_items(idle.start, idle.end, idle.reason, rt.local_tz)) {
                  submit_item(
                      s, rt, OutboxKind::IdleEvent, user, idle.local_session_id,
                      [&] { return to_json(item); }, created);
                }
              },
              [&](EngineOutput::Notice& o) {
                rt.notice = o.notice;
                s.ui->show_popup(o.notice);
              },
          },
          output.value);
    }
  }
  if (!rt.engine.is_tracking()) {
    rt.foreground.reset();
    rt.last_score.reset();
  }
}

void announce_held(AppState& s, const TrackingState& rt, HeldWrites::Change change) {
  switch (change) {
    case HeldWrites::Change::None: return;
    case HeldWrites::Change::Failing:
      s.screenshot_writes.records_wait.store(true);
      s.ui->emit(events::kSaveFailed, json::Value(*rt.held.failure()));
      // Settings counts what waits in memory.
      s.ui->emit(events::kOutboxChanged, nullptr);
      // What waits reaches the journal or the service within moments, not
      // at the flush loop's next ordinary pass.
      s.flush_wake.notify();
      return;
    case HeldWrites::Change::Recovered:
      // Records a leaving journaled are in the store now, or went to the
      // service: what the journal keeps of their sessions is written, and
      // it goes.
      if (!s.journal.empty()) (void)s.journal.apply();
      s.screenshot_writes.records_wait.store(false);
      s.ui->emit(events::kSaveFailed, nullptr);
      s.ui->emit(events::kOutboxChanged, nullptr);
      // What waited in memory goes out now.
      s.flush_wake.notify();
      return;
  }
}

void write_held(AppState& s, TrackingState& rt) {
  // The log first: on a disk that was full, the fold the retries need room
  // for (the tick's, which failed) goes through as soon as there is room,
  // and gives the log's blocks back to the records.
  if (!rt.held.empty() && !rt.held.lent()) {
    if (auto folded = s.store.fold_for_retry(); !folded) {
      log::debug(kTarget, "[Store] event=checkpoint_failed", {{"error", folded.error().display()}});
    }
  }
  // Records a leaving journaled and could not send may come back a few at
  // a time: the store leaves their sessions out of every pass until the
  // journal is applied, once they are all written.
  announce(s, rt, rt.held.retry(s.store));
}

std::optional<std::string> unsaved(AppState& s, TrackingState& rt) {
  write_held(s, rt);
  if (rt.held.empty()) return std::nullopt;
  // They are being sent from memory by another leaving: nothing here can
  // write them meanwhile, and the reserve would be given back for nothing.
  if (rt.held.lent()) return rt.held.failure().value_or("Tallyweave cannot save your tracked time");
  // Leaving with records that wait: a few at a time, with the write-ahead
  // log folded into the database after each few, so that its file is cut
  // back and the room there is holds rows rather than ever more copies of
  // log pages (each record's transaction adds about 24 KB
  // of log, its row about 600 bytes). When only room can help, the disk's
  // reserve gives it back a step at a time.
  uint64_t given_back = 0;
  const auto give_back = [&] {
    const uint64_t freed = s.reserve.give_back(kReserveStep);
    given_back += freed;
    return freed > 0;
  };
  for (size_t before = rt.held.size(); !rt.held.empty();) {
    announce(s, rt, rt.held.retry(s.store, kWritesPerFold));
    // A fold that finds no room to grow the database would leave the log
    // to grow instead: the room goes to the database first.
    bool freed = false;
    for (auto folded = s.store.checkpoint();
         !folded && store::lacks_room(folded.error(), s.store.data_dir()) && give_back();) {
      freed = true;
      folded = s.store.checkpoint();
    }
    if (rt.held.size() < before || freed) {
      before = rt.held.size();
      continue;
    }
    const auto& cause = rt.held.failure_cause();
    // Only room can help: the reserve given back for anything else would be
    // room lost for nothing.
    if (!cause || !cause->no_room || !give_back()) break;
  }
  if (given_back > 0) {
    log::info(kTarget, "[Store] event=reserve_used",
              {{"bytes", given_back}, {"left", s.reserve.held()}, {"held", rt.held.size()}});
  }
  if (rt.held.empty()) return std::nullopt;
  // Records wait only after a write failed, which set the reason.
  return rt.held.failure().value_or("Tallyweave cannot save your tracked time");
}

Result<void, std::string> begin_session(AppState& s, TrackingState& rt,
                                        const std::optional<std::string>& task, UtcTime wall,
                                        MonoInstant mono) {
  if (!rt.user_id) return err(std::string("Please sign in first."));
  auto started = task ? rt.engine.start(*task, wall, mono) : rt.engine.start_background(wall, mono);
  if (!started) return err(std::string(error_text(started.error())));
  // Recorded now, or held until it can be, before anything of the session.
  std::optional<SessionDevice> device;
  if (s.device) device = SessionDevice{s.device->session_device_id(), s.device->source_device()};
  submit(s, rt,
         RecordWrite::session_started(*rt.user_id, s.clock.wall_now(), rt.local_tz,
                                      std::move(started->started), std::move(device)));
  apply_outputs(s, rt, std::move(started->outputs), std::nullopt);
  return {};
}

void spawn_capture(AppState& s, std::string user_id, std::string session_id, bool direct) {
  s.blocking.spawn([&s, user = std::move(user_id), session = std::move(session_id), direct] {
    const UtcTime captured_at = s.clock.wall_now();
    std::optional<Result<platform::CaptureImage, platform::CaptureError>> image;
    try {
      image.emplace(s.platform->capture_blocking());
    } catch (const std::exception& e) {
      log::warn(kTarget, "[Screenshot] event=capture_panicked", {{"error", e.what()}});
      return;
    }
    if (!*image) {
      log::warn(kTarget, "[Screenshot] event=capture_failed",
                {{"error", image->error().to_string()}});
      return;
    }
    std::vector<uint8_t> jpeg = std::move((*image)->jpeg);
    if (direct) {
      const std::string_view bytes(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
      store_screenshot(s, user, session, captured_at, bytes);
      return;
    }
    auto rt = s.tracking.lock();
    const auto* open = rt->engine.session();
    // A capture that finished after its session ended is dropped.
    if (open == nullptr || open->local_session_id != session) return;
    rt->staged = Staged{session, std::move(jpeg), captured_at};
  });
}

}  // namespace tlw
