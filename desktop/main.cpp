#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("tallyweave %s\n", TLW_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "tallyweave %s: the desktop application is not built yet; try --version\n",
               TLW_VERSION);
  return 1;
}
