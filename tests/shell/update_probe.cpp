// A program that updates itself. Started as an "AppImage" (a copy of this
// program marked as one, named by $APPIMAGE), it downloads the release the
// environment names, installs it over its own file and restarts into it;
// the test's new version (next.cpp) then reports that it runs. Everything
// comes through the environment, which survives the restart:
//
//   TLW_PROBE_RESULT     file the programs write what happened to
//   TLW_PROBE_KEY        base64 of the minisign public-key file
//   TLW_PROBE_CA         the test's certificate authority
//   TLW_PROBE_URL, TLW_PROBE_SIGNATURE, TLW_PROBE_VERSION   the release
//
// Exit status: the new version's after a restart, 3 when the update was
// refused (the text is in the result file) and the probe went on.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "shell/application.hpp"
#include "shell/updater.hpp"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

void report(const std::string& line) {
  std::ofstream(env("TLW_PROBE_RESULT"), std::ios::app) << line << "\n";
}

}  // namespace

int main() {
  using namespace tlw;
  shell::UpdaterSettings settings;
  settings.public_key = env("TLW_PROBE_KEY");
  shell::UpdaterOptions options;
  options.trust.ca_file = env("TLW_PROBE_CA");
  auto updater = shell::Updater::build(settings, options);
  if (!updater) {
    report("refused: " + updater.error());
    return 3;
  }
  const shell::UpdateRelease release{env("TLW_PROBE_VERSION"), env("TLW_PROBE_URL"),
                                     env("TLW_PROBE_SIGNATURE")};
  if (auto done = updater->download_and_install(release); !done) {
    report("refused: " + done.error());
    return 3;
  }
  report("installed " + std::to_string(::getpid()));
  shell::restart();
}
