#pragma once

// The inside of the development service, shared by its request handlers
// (service.cpp), its control endpoints (control.cpp) and its summary page
// (summary.cpp).

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "tools/dev-service/catalogue.hpp"
#include "tools/dev-service/db.hpp"
#include "tools/dev-service/faults.hpp"
#include "tools/dev-service/service.hpp"
#include "tools/dev-service/shapes.hpp"
#include "tools/http-server/server.hpp"

namespace tlw::devsvc {

using httpd::Reply;
using httpd::Request;
using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kApiPrefix = "/api/v1/";
inline constexpr std::string_view kControlPrefix = "/_dev/";

// The signed-in caller of an authenticated request.
struct Principal {
  const Account* account = nullptr;
  const Workspace* workspace = nullptr;
};

inline constexpr std::chrono::minutes kMsFlowLife{10};
inline constexpr std::chrono::minutes kMsCodeLife{5};

// A Microsoft sign-in between its start and the code exchange.
struct MsFlow {
  std::string redirect_uri;
  std::string secret_digest;
  SteadyTime expires;
};
struct MsCode {
  std::string flow;
  std::string user_id;
  SteadyTime expires;
};
struct MsSelection {
  std::string user_id;
  std::string secret_digest;
  SteadyTime expires;
};

// {"code": ..., "message": ..., "details": ...}: the error form the agent
// reads its message and details from.
Reply error_reply(int status, std::string_view code, std::string_view message,
                  const json::Value& details = nullptr);
Reply problems_reply(const Problems& p);
Reply storage_failed(const store::SqliteError& e);

std::string now_text();
int64_t now_secs();
std::string sha256_hex(std::string_view bytes);

// Every secret the service hands out (tokens, sign-in and selection codes,
// sign-in request ids) starts with this mark, so that a test can search any
// log for it without knowing the secrets themselves.
inline constexpr std::string_view kSecretMark = "tlwdev_";
// A fresh random secret: the mark and 48 hexadecimal digits.
std::string new_secret();
std::string html_escape(std::string_view s);

struct DevService::Impl {
  Impl(Options o, Db d);

  Options opts;
  const Catalogue& cat;
  Faults faults;

  // Guards everything below.
  std::mutex mutex;
  Db db;
  json::Value policy;
  bool capture_next = false;
  std::map<std::string, MsFlow> ms_flows;
  std::map<std::string, MsCode> ms_codes;
  std::map<std::string, MsSelection> ms_selections;

  // Last member: destroyed first, so no handler runs on a half-destroyed
  // service.
  httpd::Server server;

  Reply handle(const Request& req);
  Reply serve_api(const Request& req, std::string_view path);
  Reply serve_control(const Request& req, std::string_view path);
  Reply serve_summary();
  Reply serve_screenshot(std::string_view id);
  Reply serve_microsoft_page(const Request& req);

  // The policy document the agent receives (with the server's time).
  json::Value policy_document() const;
  void set_always_on(bool on);
  bool always_on() const;
  void save_policy();

  std::string root_url() const { return server.base_url(); }
  std::string api_base_url() const { return server.base_url() + "api/v1/"; }
};

// The summary page's HTML, from the service's database (lock held).
std::string render_summary(DevService::Impl& s);

}  // namespace tlw::devsvc
