#pragma once

// Starts the agent again after a delay, from a small shell process that
// outlives the agent: used when the user quits, so that tracking resumes
// after the break the organisation allows.

#include <chrono>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/time.hpp"

namespace tlw::platform::relaunch {

using LocalTime = std::chrono::local_time<Duration>;

// The shell script; the values go in as positional parameters, never into
// the script text.
inline constexpr std::string_view kScript = R"(sleep "$1" && exec "$2" "$3")";
inline constexpr std::string_view kRestartArgument = "--scheduled-restart";

// The program to start again: $APPIMAGE when set and not empty, else this
// executable.
Result<std::string, std::string> app_path();

// The arguments after "/bin/sh": "-c", the script, "sh", the delay's whole
// seconds, the program and "--scheduled-restart".
std::vector<std::string> shell_arguments(Duration delay, const std::string& program);

// Starts the timer and answers the local date-time at which the agent will
// start again. Fails with "cannot resolve the app path: ..." or "cannot
// start the relaunch timer: ...". The shell runs in a session of its own
// with no descriptor of ours and the null device as input and output.
Result<LocalTime, std::string> schedule(Duration delay);

// "YYYY-MM-DD HH:MM:SS" with ".fff", ".ffffff" or ".fffffffff" as the
// fraction needs (nothing when it is zero): how the due time is logged.
std::string format_due(LocalTime due);

}  // namespace tlw::platform::relaunch
