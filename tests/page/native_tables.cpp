// Prints the agent's command table and event table as one JSON document:
//
//   {"commands": [{"name", "runs": "main" | "async", "args": [keys]}],
//    "events": [{"name", "payload": "none" | "string" | [keys],
//                "latest_only", "lasting"}],
//    "put_off": [texts], "not_put_off": [texts]}
//
// The page's tables are compared against it (ui/src/nativeTables.test.ts).
// "put_off" holds what a quit or sign-out answers when it is put off until
// tracked time is saved, for each kind of cause; the page tells those
// answers from the others ("not_put_off" holds some) by their words.

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/commands/router.hpp"
#include "desktop/events.hpp"
#include "desktop/held_writes.hpp"

namespace {

using tlw::json::Ordered;

Ordered strings(const auto& list) {
  Ordered out = Ordered::array();
  for (std::string_view s : list) out.push_back(std::string(s));
  return out;
}

Ordered payload_of(const tlw::events::Event& e) {
  switch (e.payload) {
    case tlw::events::Payload::None: return "none";
    case tlw::events::Payload::Text: return "string";
    case tlw::events::Payload::Record: return strings(e.keys);
  }
  return nullptr;
}

}  // namespace

int main() {
  Ordered commands = Ordered::array();
  for (const auto& c : tlw::commands::command_table()) {
    Ordered entry = Ordered::object();
    entry["name"] = std::string(c.name);
    entry["runs"] = c.runs == tlw::commands::Runs::Main ? "main" : "async";
    entry["args"] = strings(c.keys);
    commands.push_back(std::move(entry));
  }
  Ordered events = Ordered::array();
  for (const auto& e : tlw::events::table()) {
    Ordered entry = Ordered::object();
    entry["name"] = std::string(e.name);
    entry["payload"] = payload_of(e);
    entry["latest_only"] = e.latest_only;
    entry["lasting"] = e.lasting;
    events.push_back(std::move(entry));
  }
  using tlw::WriteFailure;
  using tlw::store::StoreError;
  const std::vector<std::optional<WriteFailure>> causes = {
      std::nullopt,
      WriteFailure{StoreError::io(ENOSPC), true},
      WriteFailure{StoreError::io(EIO), false},
      WriteFailure{StoreError::sqlite(tlw::store::SqliteError{SQLITE_BUSY, "database is locked"}), false},
      WriteFailure{StoreError::sqlite(
                       tlw::store::SqliteError{SQLITE_READONLY, "attempt to write a readonly database"}),
                   false},
  };
  Ordered put_off = Ordered::array();
  Ordered not_put_off = Ordered::array();
  not_put_off.push_back(std::string(tlw::commands::kCommentRequired));
  for (const auto& cause : causes) {
    put_off.push_back(tlw::cannot_leave_text(cause, "quit", "quit"));
    put_off.push_back(tlw::cannot_leave_text(cause, "sign you out", "sign out"));
    if (cause) not_put_off.push_back(tlw::save_failure_text(*cause));
  }
  Ordered out = Ordered::object();
  out["commands"] = std::move(commands);
  out["events"] = std::move(events);
  out["put_off"] = std::move(put_off);
  out["not_put_off"] = std::move(not_put_off);
  const std::string text = tlw::json::pretty(out) + "\n";
  return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
