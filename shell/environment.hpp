#pragma once

// Environment that the shell sets for itself, and so for its web processes,
// when pages are drawn in software (AppOptions::hardware_acceleration off).
// Without it GTK and WebKit each load the system's GL driver at start-up
// only to look at it: tens of megabytes in every process, for nothing. A
// value already set stays; programs the shell starts for the user (the
// browser) do not inherit these.

namespace tlw::shell {

struct EnvSetting {
  const char* name;
  const char* value;
};

inline constexpr EnvSetting kSoftwareDrawingEnv[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
};

}  // namespace tlw::shell
