#pragma once

// Small readers of /proc shared by the foreground window and the process list.

#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>

namespace tlw::platform::procfs {

// The executable's path of a process, without the kernel's " (deleted)" mark
// that follows a replaced or removed binary; none when it cannot be read
// (the process is gone or belongs to another user).
std::optional<std::string> exe_path(pid_t pid, std::string_view proc_root = "/proc");

// Removes a trailing " (deleted)".
std::string_view strip_deleted(std::string_view path);

// The file name of a path: what follows the last '/'.
std::string_view file_name(std::string_view path);

}  // namespace tlw::platform::procfs
