#pragma once

// The logging seam. Core code reports structured events here without knowing
// the backend: a message "[Area] event=name" plus named fields. The
// application installs the real sink at start-up; tests install a capturing
// one. Never pass a token, password, code, secret, key code, window title,
// URL or screenshot as a field.

#include <concepts>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/time.hpp"

namespace tlw::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

struct Field {
  std::string name;
  std::string value;

  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <class T>
    requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
  Field(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
};

struct Record {
  UtcTime time;
  Level level;
  std::string_view target;   // module path, for per-module filtering; never written
  std::string_view message;  // "[Area] event=name"
  const std::vector<Field>& fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink. The first installation wins; later calls
// change nothing and answer false.
bool install(std::shared_ptr<Sink> sink);
// Replaces the sink unconditionally (tests only); returns the previous one.
std::shared_ptr<Sink> replace_for_tests(std::shared_ptr<Sink> sink);

bool enabled(Level level, std::string_view target);
// Whether any sink is installed yet (records emitted before go nowhere).
bool installed();
void emit(Level level, std::string_view target, std::string_view message,
          std::vector<Field> fields = {});

inline void debug(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Debug, target, message, std::move(fields));
}
inline void info(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Info, target, message, std::move(fields));
}
inline void warn(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Warn, target, message, std::move(fields));
}
inline void error(std::string_view target, std::string_view message, std::vector<Field> fields = {}) {
  emit(Level::Error, target, message, std::move(fields));
}

}  // namespace tlw::log
