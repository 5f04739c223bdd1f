#pragma once

// What the machine says about itself: process names, the OS label and the
// host name.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlw::platform::sysinfo {

// The name of every running process (duplicates kept, no order), for the
// blocked-program scan. Blocking: reads /proc.
std::vector<std::string> process_names(const std::filesystem::path& proc_root = "/proc");

// A process's name: the kernel's comm, which the kernel cuts to 15 bytes,
// widened to the executable's file name when comm is exactly 15 bytes and a
// prefix of that name ("tlw_platform_te" becomes "tlw_platform_tests").
std::string process_name(std::string_view comm, std::optional<std::string_view> exe_path);

// "Linux (NAME VERSION_ID)" from an os-release text: "Linux (NAME)" without
// a version, "Linux (unknown VERSION_ID)" without a name, "Linux" with
// neither.
std::string os_label_from(std::string_view os_release);
// The label of this machine, from /etc/os-release (or /usr/lib/os-release).
std::optional<std::string> os_label();

// The host name; none when it is missing or blank.
std::optional<std::string> host_name();

}  // namespace tlw::platform::sysinfo
