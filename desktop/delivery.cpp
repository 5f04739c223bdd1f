#include "desktop/delivery.hpp"

#include <deque>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/variant_record.hpp"
#include "desktop/close_notes.hpp"
#include "desktop/outputs.hpp"

namespace tlw {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::delivery";

// The sessions the records belong to, and where the stops among them end
// their sessions.
struct Sessions {
  std::vector<std::string> ids;
  std::map<std::string, UtcTime, std::less<>> ends;
};

Sessions sessions_of(const std::deque<RecordWrite>& records) {
  std::set<std::string> ids;
  Sessions out;
  for (const auto& r : records) {
    std::visit(Overloaded{
                   [&](const RecordWrite::SessionStarted& s) {
                     if (const auto* started = s.effect.get_if<TrackerEffect::Started>()) {
                       ids.insert(started->local_session_id);
                     }
                   },
                   [&](const RecordWrite::Segment& s) { ids.insert(s.session_id); },
                   [&](const RecordWrite::Stop& s) {
                     for (const auto& e : s.effects) {
                       if (const auto* closed = e.get_if<TrackerEffect::Closed>()) {
                         ids.insert(closed->local_session_id);
                         out.ends.insert_or_assign(closed->local_session_id, closed->ended_at);
                       }
                     }
                   },
                   [&](const RecordWrite::Item& i) { ids.insert(i.session_id); },
               },
               r.what);
  }
  out.ids.assign(ids.begin(), ids.end());
  return out;
}

// Whether the service answered every record.
bool send(AppState& s, const std::deque<RecordWrite>& records,
          std::chrono::steady_clock::time_point deadline, FlushReport& report) {
  const Sessions sessions = sessions_of(records);
  auto scratch = s.store.scratch_copy(sessions.ids);
  if (!scratch) {
    log::error(kTarget, "[Store] event=send_from_memory_failed",
               {{"error", scratch.error().display()}});
    return false;
  }
  // The sessions the store holds open: the ones a close note may be for.
  auto open = scratch->open_sessions();
  bool complete = open.ok();
  for (const auto& record : records) {
    auto written = record.write_to(*scratch);
    if (written) continue;
    if (!written.error().retryable()) {
      // The store would refuse it too, for good.
      report_refused(record, written.error());
      continue;
    }
    // What follows may need it (a session's start): it stays in order.
    log::error(kTarget, "[Store] event=send_from_memory_failed",
               {{"error", written.error().display()}});
    complete = false;
    break;
  }

  const AppFlusher flusher = s.flusher.mirrored_over(*scratch);
  const auto now = std::chrono::steady_clock::now();
  if (now < deadline) {
    report = flusher.drain_for(std::chrono::duration_cast<Duration>(deadline - now))
                 .value_or(FlushReport{});
  }
  const auto left = scratch->unanswered();
  complete = complete && left.ok() && *left == 0;

  if (open && !open->empty()) {
    if (auto answered = scratch->ends_answered(*open)) {
      for (const auto& id : *answered) {
        const auto end = sessions.ends.find(id);
        if (end != sessions.ends.end()) close_notes::write(s.store.data_dir(), id, end->second);
      }
    }
  }
  return complete;
}

}  // namespace

Delivery deliver_held(AppState& s, std::chrono::steady_clock::time_point deadline) {
  Delivery out;
  std::deque<RecordWrite> records;
  {
    auto rt = s.tracking.lock();
    records = rt->held.lend();
  }
  out.records = records.size();
  if (records.empty()) return out;
  try {
    out.sent = send(s, records, deadline, out.report);
  } catch (const std::exception& e) {
    log::error(kTarget, "[Store] event=send_from_memory_failed", {{"error", e.what()}});
  }
  auto rt = s.tracking.lock();
  announce_held(s, *rt, rt->held.settle(std::move(records), out.sent));
  return out;
}

}  // namespace tlw
