#pragma once

// Tallyweave's application manifest: identity, the main window, the page's
// security policy, build values, updater settings, access rules, the
// embedded page and the default window icon. Everything here is fixed when
// the agent is built.

#include <cstddef>
#include <string>

#include "base/result.hpp"
#include "shell/manifest.hpp"

namespace tlw::manifest {

inline constexpr size_t kBuildStackBytes = 8 * 1024 * 1024;

// The policy sent with every page file. The development server's origins
// are named only for a build that loads the page from that server.
std::string security_policy(bool with_dev_server);

// The manifest over the embedded page and the 32 x 32 RGBA default icon.
// Fails only when one of its own constants does not parse.
Result<shell::Manifest, std::string> build(const shell::AssetTable& assets,
                                           const shell::RgbaImage& icon);

// Builds the manifest on a thread of its own with an 8 MiB stack and waits
// for it. A thread that cannot be started ends the process ("unable to
// create thread with 8MiB stack"); a failed build writes an error line and
// ends the process with status 101.
shell::Manifest build_or_exit(const shell::AssetTable& assets, const shell::RgbaImage& icon);

}  // namespace tlw::manifest
