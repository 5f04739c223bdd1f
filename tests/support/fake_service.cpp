/*
 * Implements the scripted HTTP fake behind FakeService by wrapping an httpd::Server whose handler
 * consults a table of routes. Script setters and the handler share the routes and the request log
 * under one mutex. Every request is logged and waiters are woken before a reply is chosen. Routes
 * keep the order in which they were first scripted, and that order decides which matching route
 * answers.
 */
#include "tests/support/fake_service.hpp"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>

namespace tlw::test {

struct FakeService::Impl {
  // A route is keyed by exact method and pattern; queued replies are consumed before the standing
  // one.
  struct Route {
    std::string method;
    std::string path;
    std::deque<Reply> queued;
    std::optional<ReplyFn> standing;
  };

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<Route> routes;
  std::vector<RecordedRequest> log;
  // Last member: destroyed first, so no handler runs on a half-destroyed
  // script.
  httpd::Server server{[this](const RecordedRequest& req) { return handle(req); }};

  // Finds or appends. The returned reference is valid only until the next append, so callers use
  // it under the lock at once.
  Route& route(std::string_view method, std::string_view path) {
    for (auto& r : routes) {
      if (r.method == method && r.path == path) return r;
    }
    routes.push_back(Route{std::string(method), std::string(path), {}, std::nullopt});
    return routes.back();
  }

  Reply handle(const RecordedRequest& req) {
    std::optional<ReplyFn> fn;
    {
      std::lock_guard lock(mutex);
      log.push_back(req);
    }
    // Wakes wait_for_requests() as soon as the request is logged, before it is answered.
    changed.notify_all();
    {
      // The reply is picked under the lock; a standing function runs outside it.
      std::lock_guard lock(mutex);
      for (auto& r : routes) {
        // r.path is the pattern and req.path the concrete target.
        if (r.method != req.method || !httpd::path_matches(r.path, req.path)) continue;
        if (!r.queued.empty()) {
          Reply reply = std::move(r.queued.front());
          r.queued.pop_front();
          return reply;
        }
        if (r.standing) {
          // Copied so the function can run without the lock and may block or script the service
          // again.
          fn = r.standing;
          break;
        }
      }
    }
    if (fn) return (*fn)(req);
    return Reply::json(404, R"({"detail":"Not Found"})");
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  // A fake that cannot listen makes every test meaningless, so construction aborts.
  if (!impl_->server.start()) std::abort();
}

// The server stops before Impl is destroyed, so no handler is running while the routes go away.
FakeService::~FakeService() { impl_->server.stop(); }

uint16_t FakeService::port() const { return impl_->server.port(); }

std::string FakeService::base_url() const { return impl_->server.base_url(); }

void FakeService::on(std::string_view method, std::string_view path, Reply reply) {
  // The fixed reply is copied out for every call.
  on(method, path, ReplyFn([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

void FakeService::on(std::string_view method, std::string_view path, ReplyFn fn) {
  std::lock_guard lock(impl_->mutex);
  // Replaces only the standing reply; queued replies remain.
  impl_->route(method, path).standing = std::move(fn);
}

void FakeService::queue(std::string_view method, std::string_view path, Reply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->route(method, path).queued.push_back(std::move(reply));
}

void FakeService::clear_script() {
  std::lock_guard lock(impl_->mutex);
  // Drops queued and standing replies alike; the request log is kept.
  impl_->routes.clear();
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> FakeService::requests(std::string_view method,
                                                   std::string_view path) const {
  std::vector<RecordedRequest> out;
  std::lock_guard lock(impl_->mutex);
  for (const auto& r : impl_->log) {
    if (r.method == method && httpd::path_matches(path, r.path)) out.push_back(r);
  }
  return out;
}

size_t FakeService::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

void FakeService::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

bool FakeService::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts the whole log, so after clear_requests() n counts from zero again.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

bool FakeService::path_matches(std::string_view pattern, std::string_view path) {
  return httpd::path_matches(pattern, path);
}

}  // namespace tlw::test
