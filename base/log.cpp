/*
 * Holds the one process-wide sink behind a mutex and forwards records to it. Each caller copies
 * the shared_ptr under the lock, so a sink replaced meanwhile stays alive until the write in
 * progress ends.
 */
#include "base/log.hpp"

#include <atomic>
#include <chrono>
#include <mutex>

namespace tlw::log {
namespace {

// Function-local statics are built on first use, so logging from other static initialisers does
// not depend on initialisation order.
std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Sink>& sink_slot() {
  static std::shared_ptr<Sink> sink;
  return sink;
}

std::shared_ptr<Sink> current() {
  std::lock_guard lock(sink_mutex());
  return sink_slot();
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the enumerators.
  return "INFO";
}

bool install(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex());
  if (sink_slot()) return false;
  sink_slot() = std::move(sink);
  return true;
}

std::shared_ptr<Sink> replace_for_tests(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(sink_mutex());
  std::swap(sink_slot(), sink);
  return sink;
}

bool enabled(Level level, std::string_view target) {
  const auto sink = current();
  return sink && sink->enabled(level, target);
}

bool installed() { return current() != nullptr; }

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  const auto sink = current();
  if (!sink || !sink->enabled(level, target)) return;
  // The clock is read only after the level check, so filtered records cost no time lookup.
  const auto now = UtcTime::from_sys(
      std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
  // The record refers to the caller's message and fields, so a sink must copy whatever it keeps
  // past write().
  sink->write(Record{now, level, target, message, fields});
}

}  // namespace tlw::log
