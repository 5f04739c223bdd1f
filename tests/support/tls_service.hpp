#pragma once

// An https server on 127.0.0.1 for tests, with a certificate authority made
// for the test (by the openssl tool, in a temporary directory). Only a
// client told to trust `authority.ca_file()` accepts its certificate: the
// system's store knows nothing of it.
//
//   test::TestAuthority ca;                 // a fresh authority and server certificate
//   test::TlsService svc(ca);
//   svc.serve("/pkg/app.AppImage", 200, bytes);
//   svc.redirect("/latest", "/pkg/app.AppImage");
//   auto trust = http::Trust{ca.ca_file()};
//   ... svc.url("/pkg/app.AppImage") ...     // "https://127.0.0.1:PORT/pkg/app.AppImage"
//   svc.requests()[0].header("Accept");
//
// Unscripted paths answer 404. Every request is recorded.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace tlw::test {

class TestAuthority {
 public:
  // Makes the authority and a certificate for 127.0.0.1 and localhost that
  // it signed. A failure of the openssl tool fails the test.
  TestAuthority();

  std::string ca_file() const { return (dir_ / "ca.pem").string(); }
  std::string cert_file() const { return (dir_ / "server.pem").string(); }
  std::string key_file() const { return (dir_ / "server.key").string(); }
  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

struct TlsRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of a header, name compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

class TlsService {
 public:
  explicit TlsService(const TestAuthority& authority);
  ~TlsService();
  TlsService(const TlsService&) = delete;
  TlsService& operator=(const TlsService&) = delete;

  uint16_t port() const;
  // "https://127.0.0.1:PORT" followed by the path.
  std::string url(std::string_view path) const;

  // A GET of `path` answers this status and body (application/octet-stream).
  void serve(std::string path, int status, std::string body);
  // A GET of `path` answers 302 with this Location.
  void redirect(std::string path, std::string location);
  // A GET of `path` answers 200 with a JSON body.
  void serve_json(std::string path, int status, std::string body);

  std::vector<TlsRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tlw::test
