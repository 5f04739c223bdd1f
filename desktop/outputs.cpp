#include "desktop/outputs.hpp"

#include <exception>
#include <utility>
#include <variant>

#include "base/log.hpp"
#include "base/text.hpp"
#include "net/sync/mapper.hpp"

namespace tlw {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::outputs";

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

template <class ToJson>
void enqueue_with(AppState& s, OutboxKind kind, std::string_view user_id,
                  std::string_view session_id, ToJson to_json, UtcTime created_at) {
  json::Value value;
  try {
    value = to_json();
  } catch (const std::exception& e) {
    log::warn(kTarget, "[Outbox] event=serialize_failed",
              {{"error", e.what()}, {"kind", outbox::kind_name(kind)}});
    return;
  }
  if (auto r = s.store.enqueue_item(kind, user_id, session_id, value, created_at); !r) {
    log::warn(kTarget, "[Outbox] event=enqueue_failed",
              {{"error", r.error().display()}, {"kind", outbox::kind_name(kind)}});
  }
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
    const std::string_view jpeg(reinterpret_cast<const char*>(held->jpeg.data()), held->jpeg.size());
    if (auto r = s.store.enqueue_screenshot(user, held->session_id, held->captured_at, jpeg); !r) {
      log::warn(kTarget, "[Screenshot] event=enqueue_failed", {{"error", r.error().display()}});
    }
    return;
  }
  if (screenshots) spawn_capture(s, user, session, true);
}

}  // namespace

void enqueue_record(AppState& s, OutboxKind kind, std::string_view user_id,
                    std::string_view session_id, const ActivityBucket& record, UtcTime created_at) {
  enqueue_with(s, kind, user_id, session_id, [&] { return productivity::to_json(record); },
               created_at);
}

void enqueue_record(AppState& s, OutboxKind kind, std::string_view user_id,
                    std::string_view session_id, const AppUsageInterval& record,
                    UtcTime created_at) {
  enqueue_with(s, kind, user_id, session_id, [&] { return app_usage::to_json(record); },
               created_at);
}

void enqueue_record(AppState& s, OutboxKind kind, std::string_view user_id,
                    std::string_view session_id, const IdleEventItem& record, UtcTime created_at) {
  enqueue_with(s, kind, user_id, session_id, [&] { return to_json(record); }, created_at);
}

Result<void, std::string> apply_outputs(AppState& s, TrackingState& rt, EngineOutputs outputs,
                                        const std::optional<std::string>& comment) {
  const UtcTime created = s.clock.wall_now();
  if (!rt.user_id) return {};
  if (!outputs.empty()) {
    // A copy: the outputs may not change the user, but the reference must
    // not depend on that.
    const std::string user = *rt.user_id;
    for (auto& output : outputs) {
      std::optional<std::string> failure;
      std::visit(
          Overloaded{
              [&](EngineOutput::Stopped& o) {
                rt.staged.reset();
                rt.task_title.reset();
                const auto chosen = stop_comment(s, o.effects, comment);
                auto recorded =
                    s.store.record_stop_effects(user, o.effects, created, rt.local_tz, chosen);
                if (!recorded) {
                  log::error(kTarget, "[Tracker] event=stop_persist_failed",
                             {{"error", recorded.error().display()}, {"cause", wire_name(o.cause)}});
                  failure = recorded.error().display();
                  return;
                }
                log::info(kTarget, "[Tracker] event=stopped", {{"cause", wire_name(o.cause)}});
                s.persist_totals(rt, created);
                s.flush_wake.notify();
                s.ui->emit("tracker://stopped", json::Value(std::string(wire_name(o.cause))));
                if (o.notice) {
                  rt.notice = *o.notice;
                  s.ui->show_popup(*o.notice);
                }
                if (o.cause == StopCause::ScreenLock || o.cause == StopCause::Sleep) s.ui->show_main();
              },
              [&](EngineOutput::ScreenshotDue& o) {
                if (rt.engine.policy().capture_screenshots) {
                  spawn_capture(s, user, o.local_session_id, false);
                }
              },
              [&](EngineOutput::BucketClosed& o) {
                rt.last_score = o.bucket.activity_score;
                enqueue_record(s, OutboxKind::ActivityLog, user, o.local_session_id, o.bucket,
                               created);
                screenshot_rule(s, rt, user, o.local_session_id, o.user_stop);
              },
              [&](EngineOutput::BucketCutShort& o) {
                rt.last_score = o.bucket.activity_score;
                enqueue_record(s, OutboxKind::ActivityLog, user, o.local_session_id, o.bucket,
                               created);
              },
              [&](EngineOutput::AppUsage& o) {
                enqueue_record(s, OutboxKind::AppUsage, user, o.interval.session_id, o.interval,
                               created);
              },
              [&](EngineOutput::SegmentChanged& o) {
                auto recorded = s.store.record_segment(user, o.local_session_id, o.closed,
                                                       o.task_id, o.at, created, rt.local_tz);
                if (!recorded) {
                  log::error(kTarget, "[Tracker] event=segment_persist_failed",
                             {{"error", recorded.error().display()}});
                  failure = recorded.error().display();
                }
              },
              [&](EngineOutput::IdleEvent& o) {
                const auto& idle = o.idle;
                for (const auto& item :
                     mapper::idle_event_items(idle.start, idle.end, idle.reason, rt.local_tz)) {
                  enqueue_record(s, OutboxKind::IdleEvent, user, idle.local_session_id, item,
                                 created);
                }
              },
              [&](EngineOutput::Notice& o) {
                rt.notice = o.notice;
                s.ui->show_popup(o.notice);
              },
          },
          output.value);
      if (failure) return err(std::move(*failure));
    }
  }
  if (!rt.engine.is_tracking()) {
    rt.foreground.reset();
    rt.last_score.reset();
  }
  return {};
}

Result<void, BeginError> begin_session(AppState& s, TrackingState& rt,
                                       const std::optional<std::string>& task, UtcTime wall,
                                       MonoInstant mono) {
  using Stage = BeginError::Stage;
  if (!rt.user_id) return err(BeginError{Stage::Refused, "Please sign in first."});
  // The roll-back point is the whole engine, not only the session.
  Engine before = rt.engine;
  std::optional<std::string> title_before = rt.task_title;
  auto started = task ? rt.engine.start(*task, wall, mono) : rt.engine.start_background(wall, mono);
  if (!started) return err(BeginError{Stage::Refused, std::string(error_text(started.error()))});
  if (auto recorded = s.store.record_session_started(*rt.user_id, started->started); !recorded) {
    rt.engine = std::move(before);
    rt.task_title = std::move(title_before);
    return err(BeginError{Stage::NotRecorded, recorded.error().display()});
  }
  if (auto applied = apply_outputs(s, rt, std::move(started->outputs), std::nullopt); !applied) {
    return err(BeginError{Stage::NotApplied, std::move(applied).error()});
  }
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
      log::warn(kTarget, "[Screenshot] event=capture_failed", {{"error", image->error().to_string()}});
      return;
    }
    std::vector<uint8_t> jpeg = std::move((*image)->jpeg);
    if (direct) {
      const std::string_view bytes(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
      if (auto r = s.store.enqueue_screenshot(user, session, captured_at, bytes); !r) {
        log::warn(kTarget, "[Screenshot] event=enqueue_failed", {{"error", r.error().display()}});
      }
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
