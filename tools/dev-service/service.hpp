#pragma once

// The development service: a stand-in for the organisation's Tallyweave
// service on 127.0.0.1, for `make run` and the end-to-end tests. It speaks
// the REST API the agent uses under "/api/v1/", validates what it receives as
// a strict server does, keeps everything in its own SQLite file, shows a
// readable summary at "/", and takes run-time control (scripted faults,
// policy switch, token expiry, read-back of stored records) under "/_dev/",
// a path the agent never uses. README.md next to this file describes it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace tlw::devsvc {

inline constexpr const char* kDefaultPassword = "tallyweave-demo";

struct Options {
  std::string db_path;  // the service's SQLite file; created when missing
  uint16_t port = 0;    // 0: a free port chosen at start
  // The demo accounts' password; never logged.
  std::string password = kDefaultPassword;
  // Starting policy: none keeps what the database holds (task-required on
  // a new database).
  std::optional<bool> always_on;
  std::chrono::seconds access_ttl{15 * 60};
  std::chrono::seconds refresh_ttl{30 * 24 * 3600};
  // One line per request on standard error (method, path, status; never a
  // query, header or body).
  bool log_requests = false;
};

class DevService {
 public:
  static Result<std::unique_ptr<DevService>, std::string> start(Options options);
  ~DevService();
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Ends held requests and stops serving. Idempotent.
  void stop();

  uint16_t port() const;
  // "http://127.0.0.1:PORT/": the summary page.
  std::string root_url() const;
  // "http://127.0.0.1:PORT/api/v1/": the agent's API base URL.
  std::string api_base_url() const;

  struct Impl;

 private:
  explicit DevService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tlw::devsvc
