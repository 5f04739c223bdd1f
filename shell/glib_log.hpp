#pragma once

// GLib, GTK and WebKit report through GLib's logging. Forwarding sends their
// records into our log sink under the target "glib::<domain>", so that they
// follow the same filter and reach the same console and files. Until a sink
// is installed, records take GLib's default path (standard error).

#include <string_view>

#include "base/log.hpp"

namespace tlw::shell {

// Installs the forwarding once per process; later calls do nothing.
void forward_glib_logs();

// GLib's level flags mapped to ours (ERROR and CRITICAL are errors, MESSAGE
// and INFO are info).
log::Level glib_level(int glib_log_level_flags);

}  // namespace tlw::shell
