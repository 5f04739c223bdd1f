#pragma once

// Starts a helper process cut loose from ours: it holds none of our
// descriptors (a listening socket, the database, a log file), inherits no
// signal we block or ignore, and leads a process group or a session of its
// own, so that it can be ended as a whole or outlive us.

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.hpp"

namespace tlw::platform {

enum class SpawnGroup {
  kOwnProcessGroup,  // killing -pid ends it and whatever it started
  kOwnSession,       // also free of our terminal and login session
};

struct SpawnOptions {
  SpawnGroup group = SpawnGroup::kOwnProcessGroup;
  // The descriptor its standard output goes to; -1: the null device. Its
  // standard input and error are always the null device.
  int stdout_fd = -1;
};

// Starts argv[0] (looked up on PATH unless it holds a slash) and answers its
// process id, or the error number why it could not be started.
Result<pid_t, int> spawn_process(const std::vector<std::string>& argv, const SpawnOptions& options);

}  // namespace tlw::platform
