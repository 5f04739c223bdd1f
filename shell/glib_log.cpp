/*
 * Routes GLib's structured log records into our log once our logger is installed, otherwise to
 * GLib's default writer. The GLib domain becomes the target's suffix.
 */
#include "shell/glib_log.hpp"

#include <glib.h>

#include <mutex>
#include <string>

namespace tlw::shell {
namespace {

GLogWriterOutput forward(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  if (!log::installed()) return g_log_writer_default(level, fields, n_fields, nullptr);
  std::string_view domain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    const std::string_view key = fields[i].key;
    if (key != "GLIB_DOMAIN" && key != "MESSAGE") continue;
    const auto* v = static_cast<const char*>(fields[i].value);
    if (v == nullptr) continue;
    // A negative length means a NUL-terminated value.
    const std::string_view value = fields[i].length < 0
                                       ? std::string_view(v)
                                       : std::string_view(v, static_cast<size_t>(fields[i].length));
    (key == "MESSAGE" ? message : domain) = value;
  }
  // For the domain "Gtk" the target is "glib::Gtk"; a record without a domain uses plain "glib".
  const std::string target = domain.empty() ? std::string("glib") : "glib::" + std::string(domain);
  const log::Level ours = glib_level(level);
  // Checked first so that a filtered record costs no formatting.
  if (log::enabled(ours, target)) {
    log::emit(
        ours, target, "[GLib] event=log",
        {{"domain", domain.empty() ? std::string_view("glib") : domain}, {"message", message}});
  }
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

log::Level glib_level(int flags) {
  // Error outranks the other bits, so ERROR together with WARNING maps to Error; DEBUG, or no
  // level bit, falls through to Debug.
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::Info;
  return log::Level::Debug;
}

void forward_glib_logs() {
  static std::once_flag once;
  // GLib accepts a writer function only once per process, so repeated calls must not set it again.
  std::call_once(once, [] { g_log_set_writer_func(&forward, nullptr, nullptr); });
}

}  // namespace tlw::shell
