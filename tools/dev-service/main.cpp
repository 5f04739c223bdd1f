// tallyweave-dev-service: the development service as a program. Prints where
// it listens and the demo sign-in, serves until SIGINT or SIGTERM.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "tools/dev-service/catalogue.hpp"
#include "tools/dev-service/service.hpp"

namespace {

using namespace tlw::devsvc;

constexpr const char* kUsage = R"(usage: tallyweave-dev-service [options]

  --db PATH             SQLite file of the service (default: tallyweave-dev.db)
  --port N              port on 127.0.0.1 (default: 0, a free port chosen at start)
  --policy MODE         start with the policy "task-required" or "always-on"
                        (default: what the database holds; task-required when new)
  --access-ttl SECONDS  life of an access token (default: 900)
  --ready-file PATH     write the API base URL to PATH once listening
  --quiet               do not print a line per API request

The demo accounts' password comes from TLW_DEV_PASSWORD (default: tallyweave-demo).
)";

bool parse_number(std::string_view s, long long max, long long& out) {
  if (s.empty() || s.size() > 10) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  out = v;
  return true;
}

int usage_error(const std::string& msg) {
  std::fprintf(stderr, "tallyweave-dev-service: %s\n\n%s", msg.c_str(), kUsage);
  return 2;
}

// Written whole or not at all, so a reader never sees half an address.
bool write_ready_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << text << "\n";
    if (!f.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  opts.db_path = "tallyweave-dev.db";
  opts.log_requests = true;
  std::string ready_file;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    long long n = 0;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--db") {
      const char* v = value();
      if (v == nullptr || *v == '\0') return usage_error("--db needs a path");
      opts.db_path = v;
    } else if (arg == "--port") {
      const char* v = value();
      if (v == nullptr || !parse_number(v, 65535, n)) return usage_error("--port needs 0 to 65535");
      opts.port = static_cast<uint16_t>(n);
    } else if (arg == "--policy") {
      const char* v = value();
      const std::string_view mode = v != nullptr ? v : "";
      if (mode != "task-required" && mode != "always-on") {
        return usage_error("--policy is task-required or always-on");
      }
      opts.always_on = mode == "always-on";
    } else if (arg == "--access-ttl") {
      const char* v = value();
      if (v == nullptr || !parse_number(v, 365LL * 24 * 3600, n) || n == 0) {
        return usage_error("--access-ttl needs a number of seconds");
      }
      opts.access_ttl = std::chrono::seconds(n);
    } else if (arg == "--ready-file") {
      const char* v = value();
      if (v == nullptr || *v == '\0') return usage_error("--ready-file needs a path");
      ready_file = v;
    } else if (arg == "--quiet") {
      opts.log_requests = false;
    } else {
      return usage_error("unknown option " + std::string(arg));
    }
  }
  if (const char* pw = std::getenv("TLW_DEV_PASSWORD"); pw != nullptr && *pw != '\0') {
    opts.password = pw;
  }
  const bool default_password = opts.password == kDefaultPassword;

  // The signals are taken by sigwait below: block them before the server's
  // threads start, so that every thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto service = DevService::start(opts);
  if (!service) {
    std::fprintf(stderr, "tallyweave-dev-service: %s\n", service.error().c_str());
    return 1;
  }
  const auto& svc = **service;
  std::printf(
      "Tallyweave development service\n"
      "  summary   %s\n"
      "  API base  %s\n"
      "  control   %s_dev/  (see tools/dev-service/README.md)\n"
      "  sign in   %s  (one workspace)\n"
      "            %s  (chooses between Northwind Studio and Bluefin Labs)\n"
      "  password  %s\n",
      svc.root_url().c_str(), svc.api_base_url().c_str(), svc.root_url().c_str(),
      std::string(kPlainEmail).c_str(), std::string(kChooserEmail).c_str(),
      default_password ? kDefaultPassword : "the value of TLW_DEV_PASSWORD");
  std::fflush(stdout);
  if (!ready_file.empty() && !write_ready_file(ready_file, svc.api_base_url())) {
    std::fprintf(stderr, "tallyweave-dev-service: cannot write %s\n", ready_file.c_str());
    return 1;
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  (*service)->stop();
  return 0;
}
