// Default notes per task, the task's page in the browser, and the window
// commands. All run on the main thread and never take the tracking lock.

#include <string>
#include <string_view>

#include "base/text.hpp"
#include "base/url.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/state.hpp"

namespace tlw::commands {
namespace {

constexpr size_t kNoteMaxChars = 500;

std::string note_key(std::string_view task_id) {
  return std::string(state::kDefaultNotePrefix) + std::string(task_id);
}

// The id as one path segment (a browser would resolve "." and ".." as steps
// up the path). UUIDs and plain numbers stay as they are.
std::string task_segment(std::string_view task_id) { return url::encode_path_segment(task_id); }

}  // namespace

Answer default_notes(AppState& s, std::vector<std::string> task_ids) {
  json::Ordered notes = json::Ordered::object();
  for (const std::string& id : task_ids) {
    auto note = s.store.get(note_key(id));
    // An unreadable note is left out like a missing one.
    if (note && note->has_value()) notes[id] = **note;
  }
  return notes;
}

Answer set_default_note(AppState& s, std::string task_id, std::string note) {
  const std::string_view trimmed = text::trim(note);
  if (text::char_count(trimmed) > kNoteMaxChars) {
    return err("Note too long (max " + std::to_string(kNoteMaxChars) + " characters).");
  }
  const std::string key = note_key(task_id);
  auto written = trimmed.empty() ? s.store.remove(key) : s.store.put(key, trimmed);
  if (!written) return err(written.error().display());
  return json::Ordered(nullptr);
}

Answer open_task(AppHandle& app, AppState& s, std::string task_id) {
  const std::string address = s.config.frontend_url + "tasks/" + task_segment(task_id);
  auto opened = app.open_url(address);
  if (!opened) return err(std::move(opened).error());
  return json::Ordered(nullptr);
}

Answer hide_main(AppHandle& app) {
  app.ui().hide_main();
  return json::Ordered(nullptr);
}

Answer request_screen_recording() { return json::Ordered(true); }

}  // namespace tlw::commands
