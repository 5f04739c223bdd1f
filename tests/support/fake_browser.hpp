#pragma once

// A stand-in for the user's browser in sign-in tests. Asked to open an
// address, it does what a browser does on a thread of its own: loads the
// page, and when the answer is a redirect (3xx with Location) asks the
// redirect's server for "/favicon.ico" first and then follows it. Only plain
// http to 127.0.0.1 is spoken.
//
//   test::FakeBrowser browser;
//   app.handle->on_open = [&](const std::string& url) { browser.open(url); };
//   ... "microsoft_login" ...
//   browser.wait();
//   EXPECT_EQ(browser.last().status, 200);   // the callback page
//
// Its destructor waits for every page it is still loading.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tlw::test {

class FakeBrowser {
 public:
  struct Page {
    std::string url;
    int status = 0;  // 0: no answer
    std::string location;
    std::string body;
  };

  FakeBrowser() = default;
  FakeBrowser(const FakeBrowser&) = delete;
  FakeBrowser& operator=(const FakeBrowser&) = delete;
  ~FakeBrowser() { wait(); }

  // Whether it asks for a favicon before following a redirect.
  bool favicon = true;

  void open(std::string url) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back([this, url = std::move(url)] { browse(url); });
  }

  // Waits until every page opened so far is loaded.
  void wait() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // Every page loaded, in the order the loads ended.
  std::vector<Page> pages() const {
    std::lock_guard lock(mutex_);
    return pages_;
  }
  Page last() const {
    std::lock_guard lock(mutex_);
    return pages_.empty() ? Page{} : pages_.back();
  }

  // One GET over a fresh connection; the whole answer until the server
  // closes (or 30 s pass). Status 0 when nothing usable came back.
  static Page get(const std::string& url) {
    Page page{url, 0, {}, {}};
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    if (url.rfind(kPrefix, 0) != 0) return page;
    const size_t slash = url.find('/', kPrefix.size());
    const std::string port = url.substr(kPrefix.size(), slash - kPrefix.size());
    const std::string target = slash == std::string::npos ? "/" : url.substr(slash);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return page;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string request =
          "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
          "\r\nUser-Agent: FakeBrowser\r\nAccept: text/html\r\nConnection: close\r\n\r\n";
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, 100) <= 0) continue;
          const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          answer.append(buf, static_cast<size_t>(n));
        }
      }
    }
    ::close(fd);

    const size_t head_end = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) return page;
    page.status = std::stoi(answer.substr(9, 3));
    page.body = answer.substr(head_end + 4);
    const std::string head = answer.substr(0, head_end);
    for (size_t at = head.find("\r\n"); at != std::string::npos;) {
      const size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos && lower(line.substr(0, colon)) == "location") {
        page.location = line.substr(line.find_first_not_of(' ', colon + 1));
      }
      at = next;
    }
    return page;
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return s;
  }

  void browse(const std::string& url) {
    Page page = get(url);
    record(page);
    for (int hops = 0; hops < 5 && page.status / 100 == 3 && !page.location.empty(); ++hops) {
      const std::string next = page.location;
      if (favicon) {
        const size_t path = next.find('/', std::string_view("http://").size());
        record(get(next.substr(0, path) + "/favicon.ico"));
      }
      page = get(next);
      record(page);
    }
  }

  void record(Page page) {
    std::lock_guard lock(mutex_);
    pages_.push_back(std::move(page));
  }

  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<Page> pages_;
};

}  // namespace tlw::test
