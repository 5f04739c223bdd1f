/*
 * Makes a short-lived certificate authority and a server certificate with the openssl command-line
 * tool, then runs an httplib HTTPS server on a background thread. The server answers GET requests
 * from a path-keyed table of scripted replies. One catch-all handler, the scripting methods and
 * requests() share the route map and the request log under a single mutex, so a test can script
 * routes and read the log while the server thread is answering. The certificate files must exist
 * before Impl builds the SSLServer, so the TestAuthority has to be built before the service.
 */
#include "tests/support/tls_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/httplib.hpp"

namespace tlw::test {
namespace {

// The command's output is discarded to keep passing tests quiet. Success means std::system
// returned zero, so a missing openssl binary or a failing step counts as false.
bool run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  return std::system(quiet.c_str()) == 0;
}

// ASCII case-insensitive equality: lengths must match first, then each byte is lowered. For
// example "content-type" matches "Content-Type", but "Accept" does not match "Accepts".
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

TestAuthority::TestAuthority() {
  const std::string d = dir_.path().string();
  // Extensions for the server certificate: valid for the loopback IP and the name localhost, not
  // an authority itself, and usable only for TLS server authentication.
  dir_.write("server.ext",
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
             "basicConstraints=critical,CA:FALSE\n"
             "keyUsage=critical,digitalSignature\n"
             "extendedKeyUsage=serverAuth\n");
  // Each key is a fresh P-256 key written unencrypted (-nodes), so no passphrase is needed when
  // the server loads it.
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
  // Three steps chained by &&, so the first failure stops the rest. They make a self-signed
  // authority certificate valid for two days, then a server key and signing request, then the
  // server certificate signed by the authority with the extensions above.
  ok_ = run("openssl req -x509" + ec + "-keyout '" + d + "/ca.key' -out '" + d +
            "/ca.pem' -days 2 -subj '/CN=Tallyweave Test Authority'"
            " -addext basicConstraints=critical,CA:TRUE"
            " -addext keyUsage=critical,keyCertSign,cRLSign") &&
        run("openssl req" + ec + "-keyout '" + d + "/server.key' -out '" + d +
            "/server.csr' -subj '/CN=127.0.0.1'") &&
        run("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
            "/ca.key' -CAcreateserial -out '" + d + "/server.pem' -days 2 -extfile '" + d +
            "/server.ext'");
  // A failure is recorded, but the object is still built; callers can check ok().
  if (!ok_) ADD_FAILURE() << "the openssl tool could not make the test authority";
}

// Scans the headers in their stored order, so when a name repeats, the first value wins.
std::optional<std::string> TlsRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (same_name(k, name)) return v;
  }
  return std::nullopt;
}

struct TlsService::Impl {
  struct Route {
    int status = 200;
    std::string body;
    std::string content_type;
    std::optional<std::string> location;
  };

  // The server loads the authority's certificate and key here; is_valid() later reports whether
  // that worked.
  explicit Impl(const TestAuthority& a) : server(a.cert_file().c_str(), a.key_file().c_str()) {}

  httplib::SSLServer server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mutex;
  // Maps a path to its scripted reply; setting the same path again replaces the earlier reply.
  std::map<std::string, Route, std::less<>> routes;
  // Every request the handler has seen, in arrival order.
  std::vector<TlsRequest> requests;

  void set(std::string path, Route route) {
    std::lock_guard lock(mutex);
    routes[std::move(path)] = std::move(route);
  }
};

TlsService::TlsService(const TestAuthority& authority) : impl_(std::make_unique<Impl>(authority)) {
  Impl* impl = impl_.get();
  // The regex ".*" makes one handler take every GET path. Under the lock it logs the request and
  // copies the matching route; it builds the response after the lock is released. The lambda keeps
  // a raw Impl pointer, which stays valid because the destructor stops and joins the thread before
  // impl_ is freed.
  impl->server.Get(".*", [impl](const httplib::Request& req, httplib::Response& res) {
    // The reply for any path that was never scripted.
    Impl::Route route{404, "not found", "text/plain", std::nullopt};
    {
      std::lock_guard lock(impl->mutex);
      TlsRequest rec{req.method, req.path, {}};
      for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
      impl->requests.push_back(std::move(rec));
      if (auto it = impl->routes.find(req.path); it != impl->routes.end()) route = it->second;
    }
    res.status = route.status;
    if (route.location) res.set_header("Location", *route.location);
    res.set_content(route.body, route.content_type.c_str());
  });
  // Without a loaded certificate the server is never bound or started, and the port stays 0.
  if (!impl->server.is_valid()) {
    ADD_FAILURE() << "the https test server cannot load its certificate";
    return;
  }
  // Binding before the thread starts fixes the port, so port() and url() are usable as soon as the
  // constructor returns.
  impl->port = impl->server.bind_to_any_port("127.0.0.1");
  impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
  // Polls every millisecond, for up to about five seconds, until the listen loop runs, so the
  // first request does not race the thread's start.
  for (int i = 0; i < 5000 && !impl->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// stop() ends listen_after_bind, so the join below returns; the handler's Impl pointer stays valid
// until then.
TlsService::~TlsService() {
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t TlsService::port() const { return static_cast<uint16_t>(impl_->port); }

std::string TlsService::url(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Scripted replies differ only in content type: octet-stream here, JSON in serve_json.
void TlsService::serve(std::string path, int status, std::string body) {
  impl_->set(std::move(path), {status, std::move(body), "application/octet-stream", std::nullopt});
}

void TlsService::serve_json(std::string path, int status, std::string body) {
  impl_->set(std::move(path), {status, std::move(body), "application/json", std::nullopt});
}

// Sends an empty 302 whose Location is taken exactly as given.
void TlsService::redirect(std::string path, std::string location) {
  impl_->set(std::move(path), {302, "", "text/plain", std::move(location)});
}

// Returns a copy taken under the lock, so the caller can read it while the server keeps logging.
std::vector<TlsRequest> TlsService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace tlw::test
