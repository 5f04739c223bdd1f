#include "tools/http-server/server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

// Debian's cpp-httplib is a compiled library whose classes change their
// members with these macros (its pkg-config flags): without them this file
// would build other layouts of the same classes than the library and than
// the tests linked with it.
#if !defined(CPPHTTPLIB_OPENSSL_SUPPORT) || !defined(CPPHTTPLIB_ZLIB_SUPPORT) || \
    !defined(CPPHTTPLIB_BROTLI_SUPPORT)
#error "cpp-httplib needs the macros of its pkg-config flags (CPPHTTPLIB_OPENSSL_SUPPORT, CPPHTTPLIB_ZLIB_SUPPORT, CPPHTTPLIB_BROTLI_SUPPORT): link PkgConfig cpp-httplib"
#endif
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/url.hpp"

namespace tlw::httpd {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

uint16_t port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// Server-side sockets of this server: local port `port` and, when
// `peer_port` is given, that remote port. The HTTP library does not hand
// its sockets to handlers, so they are found among the process's open files.
std::vector<int> server_sockets(uint16_t port, std::optional<int> peer_port) {
  std::vector<int> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dir_fd) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0)
      continue;
    len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0)
      continue;
    if (port_of(local) != port) continue;
    if (peer_port && port_of(peer) != *peer_port) continue;
    out.push_back(static_cast<int>(fd));
  }
  ::closedir(dir);
  return out;
}

constexpr const char* kOriginalContentType = "X-Httpd-Original-Content-Type";

}  // namespace

// ---- Request ----------------------------------------------------------------

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> Request::query_param(std::string_view name) const {
  for (auto& [key, value] : url::form_fields(query)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

json::Value Request::json() const { return json::parse(body).value_or(json::Value()); }

// ---- Reply ------------------------------------------------------------------

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::json_value(int status, const json::Value& body) {
  return json(status, json::compact(body));
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::empty(int status) {
  Reply r;
  r.status = status;
  r.content_type.clear();
  return r;
}

Reply Reply::drop() {
  Reply r;
  r.kind = Kind::Drop;
  return r;
}

Reply Reply::hang() {
  Reply r;
  r.kind = Kind::Hang;
  return r;
}

// ---- Server -----------------------------------------------------------------

struct Server::Impl {
  Handler handler;
  httplib::Server server;
  std::thread thread;
  uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;

  bool wait(std::chrono::milliseconds d) const {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, d, [&] { return stopping; });
  }
  void wait_until_stopping() const {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return stopping; });
  }

  void handle(const httplib::Request& in, httplib::Response& out) {
    Request req;
    req.method = in.method;
    req.target = in.target;
    const size_t q = in.target.find('?');
    req.path = in.target.substr(0, q);
    if (q != std::string::npos) req.query = in.target.substr(q + 1);
    for (const auto& [name, value] : in.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT")
        continue;
      if (iequals(name, kOriginalContentType)) continue;
      if (iequals(name, "Content-Type") && in.has_header(kOriginalContentType)) {
        req.headers.emplace_back(name, in.get_header_value(kOriginalContentType));
        continue;
      }
      req.headers.emplace_back(name, value);
    }
    req.body = in.body;
    req.remote_port = in.remote_port;
    req.received_at = std::chrono::steady_clock::now();

    Reply reply = handler(req);
    if (reply.delay.count() > 0 && wait(reply.delay)) reply.kind = Reply::Kind::Drop;
    if (reply.kind == Reply::Kind::Hang) {
      wait_until_stopping();
      reply.kind = Reply::Kind::Drop;
    }
    if (reply.kind == Reply::Kind::Drop) {
      for (int fd : server_sockets(port, in.remote_port)) ::shutdown(fd, SHUT_RDWR);
      out.status = 500;
      out.set_header("Connection", "close");
      return;
    }
    out.status = reply.status;
    for (const auto& [name, value] : reply.headers) out.set_header(name, value);
    if (!reply.content_type.empty()) {
      out.set_content(reply.body, reply.content_type.c_str());
    } else {
      out.body = reply.body;
    }
  }
};

Server::Server(Handler handler) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.handler = std::move(handler);
  im.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Headers and body go out in separate writes; without this each answer
  // waits for the client's delayed acknowledgement (about 40 ms).
  im.server.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, with which a second server
  // could bind a port already in use and share its connections.
  im.server.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Like a production server, keep a connection open for many requests (the
  // library's default closes it after five), so that tests can tell reuse
  // from new connections by the client's port.
  im.server.set_keep_alive_max_count(1000);
  // The library would split multipart bodies into parts; handlers want the
  // raw bytes, so the content type is hidden from it until the handler runs.
  im.server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    if (req.is_multipart_form_data()) {
      auto& r = const_cast<httplib::Request&>(req);
      const std::string original = r.get_header_value("Content-Type");
      r.headers.erase("Content-Type");
      r.headers.emplace("Content-Type", "application/octet-stream");
      r.headers.emplace(kOriginalContentType, original);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  const auto h = [&im](const httplib::Request& req, httplib::Response& res) {
    im.handle(req, res);
  };
  im.server.Get(".*", h);
  im.server.Post(".*", h);
  im.server.Put(".*", h);
  im.server.Patch(".*", h);
  im.server.Delete(".*", h);
  im.server.Options(".*", h);
}

Server::~Server() { stop(); }

Result<uint16_t, std::string> Server::start(uint16_t port) {
  Impl& im = *impl_;
  if (im.thread.joinable()) return err(std::string("the server is already running"));
  if (port == 0) {
    const int bound = im.server.bind_to_any_port("127.0.0.1");
    if (bound <= 0) return err(std::string("cannot bind a port on 127.0.0.1"));
    im.port = static_cast<uint16_t>(bound);
  } else {
    if (!im.server.bind_to_port("127.0.0.1", port)) {
      return err("cannot bind 127.0.0.1:" + std::to_string(port) + " (in use?)");
    }
    im.port = port;
  }
  im.thread = std::thread([&im] { im.server.listen_after_bind(); });
  // stop() is ignored until the accept loop runs.
  while (!im.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return im.port;
}

void Server::stop() {
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.mutex);
    im.stopping = true;
  }
  im.changed.notify_all();
  if (!im.thread.joinable()) return;
  im.server.stop();
  // Idle keep-alive connections would hold the server's threads for seconds.
  for (int fd : server_sockets(im.port, std::nullopt)) ::shutdown(fd, SHUT_RDWR);
  im.thread.join();
}

uint16_t Server::port() const { return impl_->port; }

std::string Server::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

bool Server::wait_stopping(std::chrono::milliseconds d) const { return impl_->wait(d); }

bool path_matches(std::string_view pattern, std::string_view path) {
  size_t p = 0;
  size_t s = 0;
  while (p < pattern.size()) {
    if (pattern[p] != '*') {
      if (s >= path.size() || path[s] != pattern[p]) return false;
      ++p;
      ++s;
      continue;
    }
    // "*": try every run of non-"/" characters, shortest first.
    const std::string_view rest = pattern.substr(p + 1);
    for (size_t k = s;; ++k) {
      if (path_matches(rest, path.substr(k))) return true;
      if (k >= path.size() || path[k] == '/') return false;
    }
  }
  return s == path.size();
}

}  // namespace tlw::httpd
