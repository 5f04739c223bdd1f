#pragma once

// Captures log events for the duration of a test: installs a recording sink
// and puts the previous one back afterwards.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"

namespace tlw::test {

struct CapturedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;

  std::string field(std::string_view name) const {
    for (const auto& f : fields) {
      if (f.name == name) return f.value;
    }
    return {};
  }
  bool has_field(std::string_view name) const {
    return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.name == name; });
  }
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Recorder>()) { previous_ = log::replace_for_tests(sink_); }
  ~LogCapture() { log::replace_for_tests(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedEvent> events() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->events;
  }
  // Events whose message equals the given one.
  std::vector<CapturedEvent> find(std::string_view message) const {
    std::vector<CapturedEvent> out;
    for (auto& e : events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }
  // Every captured message and field value joined, to check that a secret
  // never appears anywhere in the log.
  std::string all_text() const {
    std::string s;
    for (const auto& e : events()) {
      s += e.message;
      for (const auto& f : e.fields) s += " " + f.name + "=" + f.value;
      s += "\n";
    }
    return s;
  }
  // The length of the longest captured line, its message and fields as
  // all_text() joins them.
  size_t longest_line() const {
    size_t longest = 0;
    for (const auto& e : events()) {
      size_t length = e.message.size();
      for (const auto& f : e.fields) length += f.name.size() + f.value.size() + 2;
      longest = std::max(longest, length);
    }
    return longest;
  }

 private:
  struct Recorder : log::Sink {
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(const log::Record& r) override {
      std::lock_guard lock(mutex);
      events.push_back({r.level, std::string(r.target), std::string(r.message), r.fields});
    }
    mutable std::mutex mutex;
    std::vector<CapturedEvent> events;
  };
  std::shared_ptr<Recorder> sink_;
  std::shared_ptr<log::Sink> previous_;
};

}  // namespace tlw::test
