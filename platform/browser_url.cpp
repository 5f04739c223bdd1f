#include "platform/browser_url.hpp"

#include <mutex>

namespace tlw::platform::browser_url {
namespace {

struct Entry {
  std::string app;
  std::optional<std::string> title;
  std::optional<std::string> url;
};

std::mutex& cache_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<Entry>& cache() {
  static std::optional<Entry> entry;
  return entry;
}

}  // namespace

std::optional<std::string> cached_url(std::string_view app, const std::optional<std::string>& title,
                                      const Resolver& resolver) {
  {
    std::lock_guard lock(cache_mutex());
    const auto& entry = cache();
    if (entry && entry->app == app && entry->title == title) return entry->url;
  }
  std::optional<std::string> url = resolver ? resolver() : std::nullopt;
  std::lock_guard lock(cache_mutex());
  cache() = Entry{std::string(app), title, url};
  return url;
}

std::optional<std::string> resolve_none() { return std::nullopt; }

}  // namespace tlw::platform::browser_url
