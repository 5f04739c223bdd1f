/*
 * Reads time from the scripted source when one was given, otherwise from a fresh system clock on
 * each call.
 */
#include "desktop/app_clock.hpp"

#include "platform/clock.hpp"

namespace tlw {

MonoInstant AppClock::mono_now() const {
  return source_ ? source_->mono_now() : platform::SystemClock{}.mono_now();
}

UtcTime AppClock::wall_now() const {
  return source_ ? source_->wall_now() : platform::SystemClock{}.wall_now();
}

}  // namespace tlw
