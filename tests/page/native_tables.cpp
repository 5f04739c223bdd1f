// Prints the agent's command table and event table as one JSON document:
//
//   {"commands": [{"name", "runs": "main" | "async", "args": [keys]}],
//    "events": [{"name", "payload": "none" | "string" | [keys],
//                "latest_only", "lasting"}]}
//
// The page's tables are compared against it (ui/src/nativeTables.test.ts).

#include <cstdio>
#include <string>

#include "base/json.hpp"
#include "desktop/commands/router.hpp"
#include "desktop/events.hpp"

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
  Ordered out = Ordered::object();
  out["commands"] = std::move(commands);
  out["events"] = std::move(events);
  const std::string text = tlw::json::pretty(out) + "\n";
  return std::fputs(text.c_str(), stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}
