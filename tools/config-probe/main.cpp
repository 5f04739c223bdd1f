// Prints the "api.base_url" of the configuration file the agent would read
// for a data directory, or nothing when the file sets none. The environment
// variable that overrides it is ignored here: callers test it themselves.
// A file that does not parse is named on standard error, with the line and
// the parser's message, as the agent logs it.
//
//   tallyweave-config-probe DATA_DIR

#include <cstdio>
#include <cstdlib>

#include "base/text.hpp"
#include "desktop/config.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tallyweave-config-probe DATA_DIR\n", stderr);
    return 2;
  }
  ::unsetenv("TLW_API_BASE_URL");
  const auto read = tlw::config::read_config(tlw::config::candidate_paths(argv[1]));
  if (const auto& e = read.error) {
    std::fprintf(stderr,
                 "tallyweave-config-probe: %s does not parse (line %lld: %s); the agent takes no "
                 "settings from it\n",
                 tlw::text::escape_controls(e->path.string()).c_str(),
                 static_cast<long long>(e->line), tlw::text::escape_controls(e->error).c_str());
  }
  const std::string url = tlw::config::resolve(read.values, "api.base_url", "TLW_API_BASE_URL", "");
  if (!url.empty()) std::printf("%s%s\n", url.c_str(), url.back() == '/' ? "" : "/");
  return 0;
}
