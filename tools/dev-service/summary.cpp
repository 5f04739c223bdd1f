// The summary page: what the service has received, laid out for a person.

#include <algorithm>
#include <functional>
#include <map>

#include "base/time.hpp"
#include "tools/dev-service/impl.hpp"

namespace tlw::devsvc {
namespace {

// kSessionsShown and kRequestsShown are passed to the database queries as limits; kRowsShown caps
// each table inside a page section, keeping its last rows.
constexpr size_t kSessionsShown = 40;
constexpr size_t kRowsShown = 60;
constexpr size_t kRequestsShown = 40;

// The style is inlined into the page head, so the page needs no second request. The status-N
// classes colour request statuses by their hundreds digit, with status-0 used for requests that
// got no answer.
constexpr std::string_view kStyle = R"css(
:root { --ink:#172033; --muted:#5e6a7d; --line:#dce4ee; --bg:#f4f7fb; --card:#fff;
        --brand:#246bfe; --ok:#0e8f66; --warn:#b7791f; --bad:#c83a3a; }
* { box-sizing: border-box; }
body { margin:0; background:var(--bg); color:var(--ink);
       font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif; }
header { background:var(--card); border-bottom:1px solid var(--line); padding:18px 28px; }
header h1 { margin:0; font-size:20px; }
header h1 .mark { display:inline-block; width:26px; height:26px; border-radius:6px;
  background:var(--brand); color:#fff; text-align:center; line-height:26px; margin-right:8px; }
.meta { color:var(--muted); margin-top:6px; display:flex; flex-wrap:wrap; gap:6px 18px; }
.meta code { color:var(--ink); }
main { max-width:1180px; margin:0 auto; padding:20px 28px 48px; }
h2 { font-size:16px; margin:28px 0 10px; }
h3 { font-size:13px; text-transform:uppercase; letter-spacing:.04em; color:var(--muted);
     margin:16px 0 6px; }
.card { background:var(--card); border:1px solid var(--line); border-radius:8px; padding:14px 18px;
        margin-bottom:14px; }
.session-head { display:flex; flex-wrap:wrap; align-items:baseline; gap:4px 14px; }
.session-head .title { font-size:16px; font-weight:600; }
.session-head .sub { color:var(--muted); }
.badge { display:inline-block; padding:1px 8px; border-radius:999px; font-size:12px;
         font-weight:600; background:#e8eefc; color:#154fcb; }
.badge.open { background:#e8f7f0; color:var(--ok); }
.badge.warn { background:#fff4e0; color:var(--warn); }
.badge.bad { background:#fff0f0; color:var(--bad); }
.empty { color:var(--muted); font-style:italic; }
table { border-collapse:collapse; width:100%; font-size:13px; }
th { text-align:left; color:var(--muted); font-weight:600; border-bottom:1px solid var(--line);
     padding:4px 8px 4px 0; }
td { border-bottom:1px solid #eef2f7; padding:4px 8px 4px 0; vertical-align:top; }
td.num { font-variant-numeric:tabular-nums; }
.grid { display:grid; grid-template-columns:repeat(auto-fit,minmax(340px,1fr)); gap:0 28px; }
.bar { display:inline-block; height:8px; border-radius:4px; background:var(--brand);
       vertical-align:middle; margin-right:6px; }
.shots { display:flex; flex-wrap:wrap; gap:10px; }
.shots figure { margin:0; font-size:12px; color:var(--muted); }
.shots img { display:block; width:200px; height:auto; border:1px solid var(--line); border-radius:4px; }
.live { display:grid; grid-template-columns:repeat(auto-fit,minmax(260px,1fr)); gap:14px; }
.live dl { display:grid; grid-template-columns:auto 1fr; gap:2px 12px; margin:8px 0 0; }
.live dt { color:var(--muted); }
.live dd { margin:0; overflow-wrap:anywhere; }
.comment { border-left:3px solid var(--line); padding:2px 10px; margin:6px 0; white-space:pre-wrap; }
.status-2 { color:var(--ok); } .status-4 { color:var(--warn); } .status-5, .status-0 { color:var(--bad); }
.more { color:var(--muted); font-size:12px; margin-top:4px; }
)css";

// Text from payloads, the catalogue and request rows reaches the markup through this helper or
// through td, which calls it.
std::string esc(std::string_view s) { return html_escape(s); }

// "2024-05-01 09:30:05" (UTC) from an RFC 3339 text; the text itself when it
// does not parse.
std::string when(std::string_view rfc3339) {
  // Only the date and the hh:mm:ss parts of the Z form are kept, so fractional seconds never show.
  // For example, "2024-05-01T09:30:05.250Z" gives "2024-05-01 09:30:05".
  const auto t = time::parse_rfc3339(rfc3339);
  if (!t) return std::string(rfc3339);
  const std::string z = time::rfc3339_z(UtcTime::from_unix(t->secs));
  return z.substr(0, 10) + " " + z.substr(11, 8);
}

// Takes everything after position 11 of when()'s result, e.g. "09:30:05". A result shorter than 19
// characters, such as an empty or short unparsed text, comes back unchanged.
std::string clock(std::string_view rfc3339) {
  const std::string w = when(rfc3339);
  return w.size() >= 19 ? w.substr(11) : w;
}

// "1 h 05 min", "25 min", "4 min 10 s", "40 s".
std::string duration_text(int64_t secs) {
  // Seconds are dropped once the value reaches an hour, and minutes are zero-padded only then.
  // 3930 gives h=1, m=5, "1 h 05 min"; 250 gives m=4, s=10, "4 min 10 s"; 0 gives "0 s".
  const int64_t h = secs / 3600;
  const int64_t m = secs / 60 % 60;
  const int64_t s = secs % 60;
  if (h > 0) return std::to_string(h) + " h " + (m < 10 ? "0" : "") + std::to_string(m) + " min";
  if (m > 0) return std::to_string(m) + " min" + (s > 0 ? " " + std::to_string(s) + " s" : "");
  return std::to_string(s) + " s";
}

// Empty when either end fails to parse or the end comes before the start, so a cell stays blank
// rather than showing a negative length.
std::string span(std::string_view from, std::string_view to) {
  const auto a = time::parse_rfc3339(from);
  const auto b = time::parse_rfc3339(to);
  if (!a || !b) return "";
  const int64_t secs = time::whole_secs(*b - *a);
  if (secs < 0) return "";
  return duration_text(secs);
}

// A key for which json::get_string yields nothing reads as an empty string; when() then returns it
// as is, and span() turns it into a blank.
std::string str(const json::Value& obj, std::string_view key) {
  return json::get_string(obj, key).value_or("");
}

// No id gives "No task", and an id the catalogue lacks gives "Unknown task <id>". Otherwise the
// result is the title, prefixed by the project code when a project with the task's project_id has
// a non-empty code. If several projects share that id, the last match in the list wins.
std::string task_label(const Catalogue& cat, std::string_view workspace_id,
                       const std::optional<std::string>& task_id) {
  if (!task_id) return "No task";
  const Task* t = cat.task(workspace_id, *task_id);
  if (t == nullptr) return "Unknown task " + *task_id;
  std::string code;
  if (t->project_id) {
    for (const auto& p : cat.projects) {
      if (p.id == *t->project_id) code = p.code;
    }
  }
  return code.empty() ? t->title : code + " · " + t->title;
}

// Falls back to the raw ids when the catalogue lacks the account or the workspace, so a label is
// produced either way.
std::string account_label(const Catalogue& cat, const std::string& user_id,
                          const std::string& workspace_id) {
  const Account* a = cat.account(user_id);
  const Workspace* w = cat.workspace(workspace_id);
  return (a != nullptr ? a->email : user_id) + " · " + (w != nullptr ? w->name : workspace_id);
}

// Up to kRowsShown rows of a table, newest last, with a note of the rest.
// An empty table is left out; a title is written when given.
template <class Row>
void table(std::string& out, std::string_view title, const std::vector<const Row*>& rows,
           std::string_view head, const std::function<std::string(const Row&)>& cells) {
  if (rows.empty()) return;
  if (!title.empty()) {
    out += "<h3>" + std::string(title) + " (" + std::to_string(rows.size()) + ")</h3>";
  }
  out += "<table><tr>" + std::string(head) + "</tr>";
  // skip drops the oldest rows from the front. With 75 rows and kRowsShown 60, rows 15 to 74 are
  // shown and the note says 15 earlier rows; the heading still counts all 75.
  const size_t skip = rows.size() > kRowsShown ? rows.size() - kRowsShown : 0;
  for (size_t i = skip; i < rows.size(); ++i) out += "<tr>" + cells(*rows[i]) + "</tr>";
  out += "</table>";
  if (skip > 0)
    out += "<div class=\"more\">" + std::to_string(skip) + " earlier rows not shown</div>";
}

// The num class applies tabular figures, so times and counts line up in columns.
std::string td(std::string_view s, bool num = false) {
  return std::string(num ? "<td class=\"num\">" : "<td>") + esc(s) + "</td>";
}

// Records are grouped by kind first, so each table reads its own list. by_kind[...] on an absent
// kind inserts an empty list, which table() skips. The card's head shows the task, an open or
// closed badge, the account, start and end with length (or "now" while open), tracked time and
// device. Time logs, idle events and comments form the left column, activity and app usage the
// right, and screenshots follow below.
void session_card(std::string& out, DevService::Impl& s, const SessionRow& row,
                  const std::vector<RecordRow>& records,
                  const std::vector<const ScreenshotRow*>& shots) {
  const Catalogue& cat = s.cat;
  std::map<std::string, std::vector<const RecordRow*>> by_kind;
  for (const auto& r : records) by_kind[r.kind].push_back(&r);

  out += "<section class=\"card\"><div class=\"session-head\"><span class=\"title\">" +
         esc(task_label(cat, row.workspace_id, row.task_id)) + "</span>";
  out += row.ended_at ? "<span class=\"badge\">closed</span>"
                      : "<span class=\"badge open\">open</span>";
  out +=
      "<span class=\"sub\">" + esc(account_label(cat, row.user_id, row.workspace_id)) + "</span>";
  out += "<span class=\"sub\">" + esc(when(row.started_at)) + " → " +
         (row.ended_at
              ? esc(clock(*row.ended_at)) + " (" + esc(span(row.started_at, *row.ended_at)) + ")"
              : std::string("now")) +
         "</span>";
  // Only time logs whose two ends both parse and run forward are added, so a malformed or reversed
  // log contributes nothing to the tracked total.
  int64_t tracked = 0;
  for (const auto* r : by_kind["time_log"]) {
    const auto a = time::parse_rfc3339(str(r->payload, "start_ts"));
    const auto b = time::parse_rfc3339(str(r->payload, "end_ts"));
    if (a && b && *a < *b) tracked += time::whole_secs(*b - *a);
  }
  out += "<span class=\"sub\">tracked " + esc(duration_text(tracked)) + "</span>";
  // source_device is shown when set; device_id is used only when source_device is absent.
  if (row.source_device || row.device_id) {
    out += "<span class=\"sub\">on " + esc(row.source_device.value_or(row.device_id.value_or(""))) +
           "</span>";
  }
  out += "</div>";
  // A session with neither records nor screenshots gets a note and its section is closed here,
  // before the two-column grid is opened.
  if (records.empty() && shots.empty()) {
    out += "<div class=\"empty\">Nothing received for this session yet.</div></section>";
    return;
  }
  out += "<div class=\"grid\"><div>";

  // Billable reads "no" both when the flag is false and when it is missing.
  table<RecordRow>(out, "Time logs", by_kind["time_log"],
                   "<th>From</th><th>To</th><th>Length</th><th>Task</th><th>Billable</th>",
                   [&](const RecordRow& r) {
                     const auto& p = r.payload;
                     return td(clock(str(p, "start_ts")), true) +
                            td(clock(str(p, "end_ts")), true) +
                            td(span(str(p, "start_ts"), str(p, "end_ts")), true) +
                            td(task_label(cat, r.workspace_id, json::get_string(p, "task_id"))) +
                            td(json::get_bool(p, "is_billable").value_or(false) ? "yes" : "no");
                   });
  // Any reason other than screen_lock, a missing one included, is shown as idle.
  table<RecordRow>(
      out, "Idle and lock", by_kind["idle_event"],
      "<th>From</th><th>To</th><th>Length</th><th>Reason</th>", [&](const RecordRow& r) {
        const auto& p = r.payload;
        return td(clock(str(p, "started_at")), true) + td(clock(str(p, "ended_at")), true) +
               td(span(str(p, "started_at"), str(p, "ended_at")), true) +
               td(str(p, "reason") == "screen_lock" ? "screen locked" : "idle");
      });
  table<RecordRow>(
      out, "Comments", by_kind["comment"], "<th>Comment</th>", [&](const RecordRow& r) {
        return "<td><div class=\"comment\">" + esc(str(r.payload, "body")) + "</div></td>";
      });
  out += "</div><div>";
  table<RecordRow>(
      out, "Activity", by_kind["activity_log"],
      "<th>Interval</th><th>Keys</th><th>Mouse</th><th>Score</th>", [&](const RecordRow& r) {
        const auto& p = r.payload;
        // The bar width is the score clamped to 0–100 times 0.6, so at most 60 px. A score of 75
        // gives "45.000000px" from std::to_string of a double, while the number beside the bar
        // shows the unclamped score.
        const int64_t score = json::get_i64(p, "activity_score").value_or(0);
        return td(clock(str(p, "bucket_start")) + " – " + clock(str(p, "bucket_end")), true) +
               td(std::to_string(json::get_i64(p, "keyboard_events").value_or(0)), true) +
               td(std::to_string(json::get_i64(p, "mouse_events").value_or(0)), true) +
               "<td class=\"num\"><span class=\"bar\" style=\"width:" +
               std::to_string(std::clamp<int64_t>(score, 0, 100) * 0.6) + "px\"></span>" +
               std::to_string(score) + "</td>";
      });
  table<RecordRow>(
      out, "App usage", by_kind["app_usage"],
      "<th>Application</th><th>Window</th><th>Site</th><th>Length</th>", [&](const RecordRow& r) {
        const auto& p = r.payload;
        return td(str(p, "app_name")) + td(str(p, "window_title")) + td(str(p, "url")) +
               td(span(str(p, "started_at"), str(p, "ended_at")), true);
      });
  out += "</div></div>";
  // Each thumbnail links to /screenshots/<id>.jpg and loads lazily. Size is shown in whole KiB
  // rounded down, so a 1500-byte shot reads 1 KiB.
  if (!shots.empty()) {
    out += "<h3>Screenshots (" + std::to_string(shots.size()) + ")</h3>";
    out += "<div class=\"shots\">";
    for (const auto* sh : shots) {
      const std::string url = "/screenshots/" + sh->id + ".jpg";
      out += "<figure><a href=\"" + esc(url) + "\"><img loading=\"lazy\" src=\"" + esc(url) +
             "\" alt=\"screenshot at " + esc(when(sh->captured_at)) + "\"></a><figcaption>" +
             esc(clock(sh->captured_at)) + " · " + std::to_string(sh->size / 1024) +
             " KiB</figcaption></figure>";
    }
    out += "</div>";
  }
  out += "</section>";
}

}  // namespace

// Builds the whole page into one string: a head with the inline style and a 15-second refresh, a
// header with the API address, policy and sign-in hints, then live status, sessions, security
// events and recent requests, in that order. It reads s.db and s.cat directly and takes no lock
// itself; serve_summary holds the service mutex around the call.
std::string render_summary(DevService::Impl& s) {
  const Catalogue& cat = s.cat;
  std::string out;
  // The reservation only cuts reallocations as the page grows; it is not a size limit.
  out.reserve(64 * 1024);
  out +=
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta http-equiv=\"refresh\" content=\"15\">"
      "<title>Tallyweave development service</title><style>";
  out += kStyle;
  out +=
      "</style></head><body><header><h1><span class=\"mark\">T</span>Tallyweave development "
      "service</h1><div class=\"meta\"><span>API <code>" +
      esc(s.api_base_url()) + "</code></span><span>Policy: ";
  // The badge shows whether the service runs with its always-on setting or requires a task.
  out += s.always_on() ? "<span class=\"badge warn\">always on</span>"
                       : "<span class=\"badge\">task required</span>";
  out +=
      "</span><span>Sign-in: <code>" + std::string(kPlainEmail) +
      "</code> (one workspace), <code>" + std::string(kChooserEmail) +
      "</code> (chooses a workspace)</span><span>Times in UTC; this page reloads every 15 s</span>"
      "</div></header><main>";

  // Live status: the last heartbeat of each user and workspace.
  out += "<h2>Live status</h2>";
  // Later heartbeats overwrite earlier ones for the same user and workspace pair, so last keeps
  // the final one the query returns for each pair. The map also orders the cards by user id, then
  // workspace id. The stored pointers stay valid because beats lives until the function returns.
  auto beats = s.db.records("heartbeat");
  std::map<std::pair<std::string, std::string>, const RecordRow*> last;
  if (beats) {
    for (const auto& b : *beats) last[{b.user_id, b.workspace_id}] = &b;
  }
  if (last.empty()) {
    out += "<div class=\"card empty\">No heartbeat received yet.</div>";
  } else {
    out += "<div class=\"live\">";
    for (const auto& [key, b] : last) {
      const auto& p = b->payload;
      const bool active = str(p, "state") == "active";
      out += "<div class=\"card\"><div class=\"session-head\"><span class=\"title\">" +
             esc(account_label(cat, key.first, key.second)) + "</span>" +
             (active ? "<span class=\"badge open\">active</span>"
                     : "<span class=\"badge warn\">idle</span>") +
             "</div><dl><dt>Received</dt><dd>" + esc(when(b->received_at)) + "</dd>";
      // A string field that is missing shows an italic "none" rather than an empty value.
      for (const auto& [label, field] :
           {std::pair{"Task", "task_title"}, std::pair{"Application", "app_name"},
            std::pair{"Window", "window_title"}, std::pair{"Site", "url"}}) {
        const auto v = json::get_string(p, field);
        out += "<dt>" + std::string(label) + "</dt><dd>" +
               (v ? esc(*v) : std::string("<span class=\"empty\">none</span>")) + "</dd>";
      }
      // A missing activity score also shows "none" instead of a zero, which would read as measured
      // inactivity.
      const auto score = json::get_i64(p, "activity_score");
      out += "<dt>Activity</dt><dd>" +
             (score ? std::to_string(*score) : std::string("<span class=\"empty\">none</span>")) +
             "</dd></dl></div>";
    }
    out += "</div>";
  }

  // Sessions with everything that belongs to them.
  auto sessions = s.db.sessions(kSessionsShown);
  // Screenshots are fetched once and matched to each session by session_id, instead of being
  // queried per session.
  auto shots = s.db.screenshots();
  out += "<h2>Sessions</h2>";
  if (!sessions || sessions->empty()) {
    out +=
        "<div class=\"card empty\">No session received yet. Sign in to the agent and start a "
        "task.</div>";
  } else {
    for (const auto& row : *sessions) {
      // A failed record query shows the session as empty instead of stopping the page.
      auto records = s.db.session_records(row.id);
      std::vector<const ScreenshotRow*> mine;
      if (shots) {
        for (const auto& sh : *shots) {
          if (sh.session_id == row.id) mine.push_back(&sh);
        }
      }
      session_card(out, s, row, records ? *records : std::vector<RecordRow>{}, mine);
    }
  }

  // Security events.
  auto events = s.db.records("security_event");
  std::vector<const RecordRow*> event_rows;
  if (events) {
    for (const auto& e : *events) event_rows.push_back(&e);
  }
  out += "<h2>Security events</h2><div class=\"card\">";
  // The note is written here because table() writes nothing for an empty list. The empty title
  // suppresses table()'s own heading, since the section already has one.
  if (event_rows.empty()) out += "<div class=\"empty\">none</div>";
  table<RecordRow>(out, "", event_rows, "<th>When</th><th>Kind</th><th>Detail</th><th>User</th>",
                   [&](const RecordRow& r) {
                     // The detail object is shown as compact JSON text, escaped by td. When
                     // get_object finds none, the cell is left blank.
                     const auto* d = json::get_object(r.payload, "detail");
                     return td(when(str(r.payload, "occurred_at")), true) +
                            td(str(r.payload, "kind")) + td(d != nullptr ? json::compact(*d) : "") +
                            td(account_label(cat, r.user_id, r.workspace_id));
                   });
  out += "</div>";

  // The latest API requests, faults included.
  auto requests = s.db.requests(kRequestsShown);
  std::vector<const RequestRow*> request_rows;
  if (requests) {
    // Rows are collected in the reverse of the order the query returns them.
    for (auto it = requests->rbegin(); it != requests->rend(); ++it) request_rows.push_back(&*it);
  }
  out += "<h2>Recent API requests</h2><div class=\"card\">";
  if (request_rows.empty()) out += "<div class=\"empty\">none</div>";
  table<RequestRow>(
      out, "", request_rows, "<th>When</th><th>Request</th><th>Status</th><th>Fault</th>",
      [&](const RequestRow& r) {
        // Status 0 means the request got no answer. Integer division picks the colour class: 0
        // gives status-0, 404 gives status-4 and 503 gives status-5.
        const std::string status = r.status == 0 ? "no answer" : std::to_string(r.status);
        return td(when(r.at), true) + td(r.method + " " + r.path) + "<td class=\"num status-" +
               std::to_string(r.status / 100) + "\">" + esc(status) + "</td>" +
               td(r.fault.value_or(""));
      });
  out += "</div></main></body></html>";
  return out;
}

// Holds the service mutex for the whole render, so it does not interleave with other code that
// takes the same mutex. no-store keeps the browser from reusing a stale copy between the page's
// 15-second reloads.
Reply DevService::Impl::serve_summary() {
  std::lock_guard lock(mutex);
  return Reply::text(200, render_summary(*this), "text/html; charset=utf-8")
      .with_header("Cache-Control", "no-store");
}

}  // namespace tlw::devsvc
