// Prints the "api.base_url" of the configuration file the agent would read
// for a data directory, or nothing when the file sets none. The environment
// variable that overrides it is ignored here: callers test it themselves.
//
//   tallyweave-config-probe DATA_DIR

#include <cstdio>
#include <cstdlib>

#include "desktop/config.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tallyweave-config-probe DATA_DIR\n", stderr);
    return 2;
  }
  ::unsetenv("TLW_API_BASE_URL");
  tlw::config::FileValues file;
  if (auto text = tlw::config::load_config_file(tlw::config::candidate_paths(argv[1]))) {
    file = tlw::config::parse_config(*text);
  }
  const std::string url = tlw::config::resolve(file, "api.base_url", "TLW_API_BASE_URL", "");
  if (!url.empty()) std::printf("%s%s\n", url.c_str(), url.back() == '/' ? "" : "/");
  return 0;
}
