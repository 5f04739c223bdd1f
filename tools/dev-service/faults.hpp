#pragma once

// Scripted faults: rules, set at run time, that make API requests fail,
// wait, lose their answer, get 401, be pointed elsewhere with a 3xx, be
// answered by a web page in the service's place or be held until released. A rule matches
// a method (any when absent) and a path pattern relative to the API base
// ("tracker/time-logs", "tracker/sessions/*:stop"; "*" stands for one path
// segment or part of one; no pattern: every API path). The first rule that
// matches applies; a rule with "times" is used up after that many requests.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tlw::devsvc {

struct FaultRule {
  enum class Action {
    Fail,          // answer `status` (503 by default) with `body`, store nothing
    Unauthorized,  // answer 401 as for an expired access token, store nothing
    Drop,          // close the connection without an answer
    Delay,         // wait `ms`, then serve the request
    Hold,          // wait until released (or `ms`, when given), then serve it
    Redirect,      // answer `status` (307 by default) with `location`, store nothing
    Page,          // answer `status` (200 by default) with an HTML page, store nothing
  };

  int64_t id = 0;
  Action action = Action::Fail;
  std::optional<std::string> method;
  std::optional<std::string> path;
  int status = 503;
  json::Value body;      // null: a default body for the status
  std::string location;  // Redirect: the Location header, sent as it is
  std::chrono::milliseconds ms{0};
  // Drop, Delay, Hold: serve and store the request first, then lose, delay
  // or hold only its answer.
  bool after_store = false;
  std::optional<int64_t> times;  // requests left; none: every request
  int64_t hits = 0;

  json::Value to_json() const;
};

std::string_view action_name(FaultRule::Action a);

class Faults {
 public:
  // Adds a rule from its JSON form; answers its id or what is wrong.
  Result<int64_t, std::string> add(const json::Value& request);
  bool remove(int64_t id);
  void clear();
  json::Value rules() const;

  // The rule that applies to a request, counted as used; none when no rule
  // matches. `path` is relative to the API base.
  std::optional<FaultRule> take(std::string_view method, std::string_view path);

  // Holds a request until it is released, `limit` passes (when not zero) or
  // the service stops. True when the request should be served, false when
  // the service is stopping.
  bool hold(std::string_view method, std::string_view path, std::chrono::milliseconds limit);
  // Releases every held request, or the one with this id; answers how many.
  int64_t release(std::optional<int64_t> id);
  json::Value held() const;

  // Ends every hold; later holds end at once.
  void shutdown();

 private:
  struct Held {
    int64_t id;
    std::string method;
    std::string path;
    std::string since;
    bool released = false;
  };

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FaultRule> rules_;
  std::vector<Held> held_;
  int64_t next_rule_ = 1;
  int64_t next_hold_ = 1;
  bool stopping_ = false;
};

}  // namespace tlw::devsvc
