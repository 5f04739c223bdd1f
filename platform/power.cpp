#include "platform/power.hpp"

#include <mutex>
#include <utility>

namespace tlw::platform::power {
namespace {

struct Queue {
  std::mutex mutex;
  std::vector<PowerEvent> events;
};

Queue& queue() {
  static Queue q;
  return q;
}

}  // namespace

std::vector<PowerEvent> take_events() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return std::exchange(q.events, {});
}

void record(PowerEvent event) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.events.push_back(event);
}

}  // namespace tlw::platform::power
