// The client's pool of connections: reuse across threads and copies, no
// state carried from one request to the next on a reused connection, and a
// bounded number of connections under many threads.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "tests/support/fake_service.hpp"

namespace tlw::http {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::RecordedRequest;
using test::Reply;

constexpr Timeouts kGenerous{10s, 30s, 60s};

Request get(const FakeService& svc, std::string_view path) {
  return Request{Method::Get, svc.base_url() + std::string(path), {}, std::nullopt};
}

std::set<int> ports_of(const std::vector<RecordedRequest>& reqs) {
  std::set<int> ports;
  for (const auto& r : reqs) ports.insert(r.remote_port);
  return ports;
}

// This process's sockets connected to `port` on the loopback: the client's
// open connections to the service.
size_t open_connections_to(uint16_t port) {
  size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t len = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET)
      continue;
    len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0)
      continue;
    // The service's own accepted sockets have the port on their local side.
    if (ntohs(peer.sin_port) == port && ntohs(local.sin_port) != port) ++n;
  }
  ::closedir(dir);
  return n;
}

TEST(HttpPool, ConcurrentRequestsFromSeveralThreadsReuseConnections) {
  FakeService svc;
  // A short pause keeps the threads' requests overlapping.
  svc.on("GET", "/work", Reply::json(200, R"({"ok":true})").after(5ms));
  const Client client = Client::create(kGenerous).value();

  constexpr int kThreads = 4;
  static_assert(kThreads <= static_cast<int>(kIdleHandles));
  constexpr int kPerThread = 25;
  std::barrier start(kThreads);
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, copy = client] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread; ++i) {
        auto r = copy.send(get(svc, "work"));
        if (!r.ok() || r->status != 200 || r->body != R"({"ok":true})") ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;

  const auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kThreads * kPerThread));
  // Never more connections than requests at the same time: each was kept
  // open and used again, whichever thread came next.
  const auto ports = ports_of(reqs);
  EXPECT_LE(ports.size(), static_cast<size_t>(kThreads));

  // A later request from yet another thread rides on one of them.
  ASSERT_TRUE(client.send(get(svc, "work")).ok());
  EXPECT_EQ(ports.count(svc.requests().back().remote_port), 1U);
}

// A reused connection starts each request afresh: nothing of the previous
// request's method, headers or body goes out again, also after a failure.
TEST(HttpPool, AReusedConnectionCarriesNothingOver) {
  FakeService svc;
  svc.on("POST", "/post", Reply::json(201, R"({"id":1})"));
  svc.on("GET", "/get", Reply::text(200, "plain"));
  svc.on("GET", "/big", Reply::text(200, std::string(kMaxResponseBytes + 1, 'a')));
  svc.on("GET", "/drop", Reply::drop());
  const Client client = Client::create(kGenerous).value();

  const std::string body = R"({"a":"b"})";
  const Request post{Method::Post,
                     svc.base_url() + "post",
                     {{"Content-Type", "application/json"}, {"X-Once", "1"}},
                     body};
  auto first = client.send(post);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->status, 201);
  auto second = client.send(get(svc, "get"));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "plain");

  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 2U);
  EXPECT_EQ(reqs[0].remote_port, reqs[1].remote_port);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].body, "");
  for (const char* absent : {"X-Once", "Content-Type", "Content-Length", "Expect"}) {
    EXPECT_FALSE(reqs[1].has_header(absent)) << absent;
  }

  // Failures end their connection; the handle serves the next request.
  EXPECT_FALSE(client.send(get(svc, "big")).ok());
  EXPECT_FALSE(client.send(get(svc, "drop")).ok());
  auto again = client.send(post);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->body, R"({"id":1})");
  auto after = client.send(get(svc, "get"));
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after->body, "plain");

  reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 6U);
  EXPECT_EQ(reqs[4].body, body);
  EXPECT_EQ(reqs[4].header("X-Once"), "1");
  EXPECT_FALSE(reqs[5].has_header("X-Once"));
  EXPECT_EQ(reqs[5].body, "");
  EXPECT_EQ(reqs[4].remote_port, reqs[5].remote_port);
}

// A deadline set on one thread bounds only that thread's request, even when
// the next request on another thread takes the same handle.
TEST(HttpPool, ADeadlineStaysWithItsRequest) {
  FakeService svc;
  svc.on("GET", "/hang", Reply::hang());
  svc.on("GET", "/slowish", Reply::json(200, "{}").after(1500ms));
  const Client client = Client::create(kGenerous).value();
  {
    DeadlineScope scope(std::chrono::steady_clock::now() + 300ms);
    EXPECT_FALSE(client.send(get(svc, "hang")).ok());
  }
  Result<Response, std::string> later = err(std::string("not run"));
  std::thread([&] { later = client.send(get(svc, "slowish")); }).join();
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->status, 200);
}

// Many threads with their own copies of one client, mixing bodies, large
// answers and dropped connections: every answer reaches the request it
// belongs to, and afterwards only the pooled handles' connections stay open.
TEST(HttpPool, ManyThreadsStress) {
  FakeService svc;
  svc.on("POST", "/echo", [](const RecordedRequest& r) {
    return Reply::text(200, r.body).with_header("X-Seq", r.header("X-Seq").value_or(""));
  });
  svc.on("GET", "/large", Reply::text(200, std::string(256 * 1024, 'L')));
  svc.on("GET", "/drop", Reply::drop());
  std::optional<Client> client = Client::create(kGenerous).value();

  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  std::barrier start(kThreads);
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, copy = *client] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerThread && problems[t].empty(); ++i) {
        // Of each thread's 40 requests, 4 are dropped, 6 fetch a large
        // body and 30 are echoed.
        const std::string seq = std::to_string(t) + "-" + std::to_string(i);
        if (i % 10 == 9) {
          if (copy.send(get(svc, "drop")).ok()) problems[t] = "a dropped request succeeded";
          continue;
        }
        if (i % 7 == 3) {
          auto r = copy.send(get(svc, "large"));
          if (!r.ok() || r->body.size() != 256 * 1024) problems[t] = "large body at " + seq;
          continue;
        }
        const std::string body = "payload " + seq + std::string(static_cast<size_t>(i) * 97, 'x');
        auto r = copy.send(Request{
            Method::Post, svc.base_url() + "echo", {{"X-Seq", seq}}, std::string_view(body)});
        if (!r.ok()) {
          problems[t] = seq + ": " + r.error();
        } else if (r->status != 200 || r->body != body) {
          problems[t] = seq + ": wrong answer";
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;
  // Every request reached the service. (libcurl sends a request once more
  // on a fresh connection when a reused one died without an answer, so the
  // dropped ones may appear twice.)
  std::set<std::string> echoed;
  for (const auto& r : svc.requests("POST", "/echo")) echoed.insert(r.header("X-Seq").value_or(""));
  EXPECT_EQ(echoed.size(), static_cast<size_t>(kThreads * 30));
  EXPECT_GE(svc.count("GET", "/large"), static_cast<size_t>(kThreads * 6));
  EXPECT_GE(svc.count("GET", "/drop"), static_cast<size_t>(kThreads * 4));

  EXPECT_LE(open_connections_to(svc.port()), kIdleHandles * kConnectionsPerHandle);
  client.reset();  // the last copy: every connection closes
  EXPECT_EQ(open_connections_to(svc.port()), 0U);
}

}  // namespace
}  // namespace tlw::http
