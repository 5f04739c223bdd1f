// The start-at-login setting and its first-time default.

#include "desktop/commands/autostart.hpp"

#include "desktop/commands/bodies.hpp"
#include "desktop/state.hpp"

namespace tlw::commands {
namespace {

constexpr std::string_view kChoiceMade = "true";

}  // namespace

Result<void, std::string> set_autostart_enabled(AppHandle& app, bool on) {
  return app.set_autostart(on);
}

Result<void, std::string> apply_autostart_default(store::SqliteStore& store, AppHandle& app) {
  auto choice = store.get(kAutostartChoiceKey);
  if (!choice) return err(choice.error().display());
  if (choice->has_value()) return {};
  if (auto enabled = set_autostart_enabled(app, true); !enabled) return enabled;
  if (auto recorded = store.put(kAutostartChoiceKey, kChoiceMade); !recorded) {
    return err(recorded.error().display());
  }
  return {};
}

Answer set_autostart(AppHandle& app, AppState& s, bool enabled) {
  // Recorded first: even when the login item cannot be changed, no later
  // default overrides what the user asked for.
  if (auto recorded = s.store.put(kAutostartChoiceKey, kChoiceMade); !recorded) {
    return err(recorded.error().display());
  }
  if (auto changed = set_autostart_enabled(app, enabled); !changed) return err(changed.error());
  return json::Ordered(nullptr);
}

}  // namespace tlw::commands
