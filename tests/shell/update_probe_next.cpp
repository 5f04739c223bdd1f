// The "new version" the probe installs and restarts into: it reports that
// it runs, in the same process, and ends.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main() {
  const char* result = std::getenv("TLW_PROBE_RESULT");
  if (result == nullptr) return 2;
  std::ofstream(result, std::ios::app) << "restarted " << ::getpid() << "\n";
  return 0;
}
