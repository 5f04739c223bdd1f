#pragma once

// Power transitions (suspend, resume) reported since the last reading. Linux
// has no source wired in yet, so the queue stays empty; the engine detects
// sleep from the monotonic clock meanwhile.

#include <vector>

#include "core/interfaces.hpp"

namespace tlw::platform::power {

// Takes everything queued since the previous call.
std::vector<PowerEvent> take_events();

// For a power-event source: queues one event for the next reading.
void record(PowerEvent event);

}  // namespace tlw::platform::power
