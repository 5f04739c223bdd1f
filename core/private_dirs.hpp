#pragma once

// Directories the agent creates hold screenshots, the database, tokens and
// logs: only their owner may enter them.

#include <filesystem>
#include <system_error>

namespace tlw::files {

// Creates `dir` and every missing parent with mode 0700 (before the umask).
// Directories that already exist keep their mode. Answers no error when
// `dir` is a directory afterwards, also when it already was or another
// process created it meanwhile.
std::error_code create_private_dirs(const std::filesystem::path& dir);

}  // namespace tlw::files
