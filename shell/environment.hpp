#pragma once

// Environment that the shell sets for itself, and so for its web processes.
// A value already set stays; programs the shell starts for the user (the
// browser) do not inherit these.

namespace tlw::shell {

struct EnvSetting {
  const char* name;
  const char* value;
};

// When pages are drawn in software (AppOptions::hardware_acceleration off).
// Without these GTK and WebKit each load the system's GL driver at start-up
// only to look at it: tens of megabytes in every process, for nothing.
inline constexpr EnvSetting kSoftwareDrawingEnv[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
};

// Set in every mode. Once a page has been shown, WebKit would keep a thread
// in this process that reads the system's memory use every few seconds, for
// as long as the process lives, to ask pages to shed caches: an agent hidden
// in the tray all day would pay for it every few seconds, for pages that
// are small and exist only while their window is shown.
inline constexpr EnvSetting kShellEnv[] = {
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
};

}  // namespace tlw::shell
