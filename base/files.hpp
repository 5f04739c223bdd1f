#pragma once

// Directories the agent creates hold screenshots, the database, tokens and
// logs: only their owner may enter them.

#include <filesystem>
#include <string_view>
#include <system_error>

namespace tlw::files {

// Creates `dir` and every missing parent with mode 0700 (before the umask).
// Directories that already exist keep their mode. Answers no error when
// `dir` is a directory afterwards, also when it already was or another
// process created it meanwhile.
std::error_code create_private_dirs(const std::filesystem::path& dir);

// Writes all of `data` to `fd`, going on after interrupted or partial
// writes. False on an error, with errno telling which.
bool write_all(int fd, std::string_view data);

}  // namespace tlw::files
