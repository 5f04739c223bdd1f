/*
 * Holds the fault rules that the dev service applies to incoming requests, along with the requests
 * currently parked by hold rules. add validates a JSON request, fills in defaults and appends a
 * rule with the next id; take returns the first rule matching a method and path, counts the hit
 * and drops the rule when its times budget runs out. hold blocks a caller until release picks it,
 * its time limit passes or shutdown is called. One mutex guards the rules, the held entries, both
 * id counters and the stopping flag, and the changed_ condition variable wakes waiting holds.
 */
#include "tools/dev-service/faults.hpp"

#include <algorithm>

#include "base/time.hpp"
#include "tools/dev-service/shapes.hpp"
#include "tools/http-server/server.hpp"

namespace tlw::devsvc {
namespace {

// Unknown names give nullopt; add dereferences the result only after check_object has limited
// action to exactly these seven names.
std::optional<FaultRule::Action> action_from(std::string_view s) {
  using A = FaultRule::Action;
  if (s == "fail") return A::Fail;
  if (s == "unauthorized") return A::Unauthorized;
  if (s == "drop") return A::Drop;
  if (s == "delay") return A::Delay;
  if (s == "hold") return A::Hold;
  if (s == "redirect") return A::Redirect;
  if (s == "page") return A::Page;
  return std::nullopt;
}

// Paths may be written with a leading "/" or the API prefix; rules keep the
// part relative to the API base.
std::string relative_path(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  constexpr std::string_view prefix = "api/v1/";
  // Only one prefix is removed: "/api/v1/sessions" and "sessions" both become "sessions", while
  // "/" becomes "", which add treats as no path filter.
  if (p.substr(0, prefix.size()) == prefix) p.remove_prefix(prefix.size());
  return std::string(p);
}

std::string now_text() {
  // Used as the since stamp of each held request.
  return time::rfc3339_z(UtcTime::from_sys(std::chrono::system_clock::now()));
}

}  // namespace

std::string_view action_name(FaultRule::Action a) {
  switch (a) {
    case FaultRule::Action::Fail: return "fail";
    case FaultRule::Action::Unauthorized: return "unauthorized";
    case FaultRule::Action::Drop: return "drop";
    case FaultRule::Action::Delay: return "delay";
    case FaultRule::Action::Hold: return "hold";
    case FaultRule::Action::Redirect: return "redirect";
    case FaultRule::Action::Page: return "page";
  }
  // Reached only by a value outside the enumerators.
  return "fail";
}

// Null stands in for an unset method, path or times. status is included only for fail, redirect
// and page, and ms only for delay and hold. after_store is included for drop, delay, hold and
// redirect.
json::Value FaultRule::to_json() const {
  json::Value out = {{"id", id},
                     {"action", action_name(action)},
                     {"method", method ? json::Value(*method) : json::Value()},
                     {"path", path ? json::Value(*path) : json::Value()},
                     {"hits", hits},
                     {"times", times ? json::Value(*times) : json::Value()}};
  if (action == Action::Fail) {
    out["status"] = status;
    if (!body.is_null()) out["body"] = body;
  }
  if (action == Action::Redirect) {
    out["status"] = status;
    out["location"] = location;
  }
  if (action == Action::Page) out["status"] = status;
  if (action == Action::Delay || action == Action::Hold) out["ms"] = ms.count();
  if (action != Action::Fail && action != Action::Unauthorized && action != Action::Page) {
    out["after_store"] = after_store;
  }
  return out;
}

Result<int64_t, std::string> Faults::add(const json::Value& request) {
  using T = FieldType;
  Problems problems;
  check_object(request, json::Value::array(),
               {{"action",
                 T::Choice,
                 true,
                 false,
                 {"fail", "unauthorized", "drop", "delay", "hold", "redirect", "page"}},
                {"method", T::Choice, false, true, {"GET", "POST"}},
                {"path", T::String, false, true},
                {"status", T::Count, false},
                {"body", T::Object, false, true},
                {"ms", T::Count, false},
                {"after_store", T::Bool, false},
                {"location", T::String, false},
                {"times", T::Count, false, true}},
               problems);
  // Only the first problem's message is reported.
  if (!problems.empty()) return err(problems.body()["detail"][0]["msg"].get<std::string>());
  FaultRule rule;
  rule.action = *action_from(request["action"].get<std::string>());
  if (const auto m = json::get_string(request, "method")) rule.method = *m;
  if (const auto p = json::get_string(request, "path")) {
    std::string rel = relative_path(*p);
    if (!rel.empty()) rule.path = std::move(rel);
  }
  const bool redirect = rule.action == FaultRule::Action::Redirect;
  const bool page = rule.action == FaultRule::Action::Page;
  // The status defaults suit each action: 307 for a redirect and 200 for a page. A given status
  // must fit the action, 300 to 399 for a redirect, 200 to 299 for a page and 400 to 599
  // otherwise.
  if (redirect) rule.status = 307;
  if (page) rule.status = 200;
  if (const auto s = json::get_u64(request, "status")) {
    if (redirect && (*s < 300 || *s > 399)) {
      return err(std::string("status: a redirect must be from 300 to 399"));
    }
    if (page && (*s < 200 || *s > 299)) {
      return err(std::string("status: a page must be from 200 to 299"));
    }
    if (!redirect && !page && (*s < 400 || *s > 599)) {
      return err(std::string("status: must be from 400 to 599"));
    }
    rule.status = static_cast<int>(*s);
  }
  if (const auto l = json::get_string(request, "location")) rule.location = *l;
  if (redirect && rule.location.empty()) {
    return err(std::string("location: a redirect needs the address it points to"));
  }
  // A line break would end the header early (the service's own server
  // sends header values as they are).
  if (rule.location.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return err(std::string("location: must not hold a line break"));
  }
  if (const auto* b = json::get_object(request, "body")) rule.body = *b;
  if (const auto ms = json::get_u64(request, "ms")) {
    // Capped at one hour, so 5,000,000 becomes 3,600,000.
    rule.ms = std::chrono::milliseconds(std::min<uint64_t>(*ms, 3'600'000));
  }
  if (rule.action == FaultRule::Action::Delay && rule.ms.count() == 0) {
    return err(std::string("ms: a delay needs a number of milliseconds"));
  }
  rule.after_store = json::get_bool(request, "after_store").value_or(false);
  if (const auto t = json::get_u64(request, "times")) {
    // Zero is rejected because take would decrement it past zero and the rule would never be
    // removed; leaving times unset gives an unlimited rule.
    if (*t == 0) return err(std::string("times: must be at least 1"));
    rule.times = static_cast<int64_t>(*t);
  }
  // The lock is taken only after validation, so a rejected request uses no id.
  std::lock_guard lock(mutex_);
  rule.id = next_rule_++;
  rules_.push_back(rule);
  return rule.id;
}

bool Faults::remove(int64_t id) {
  std::lock_guard lock(mutex_);
  const auto n = std::erase_if(rules_, [&](const FaultRule& r) { return r.id == id; });
  return n > 0;
}

void Faults::clear() {
  std::lock_guard lock(mutex_);
  rules_.clear();
}

json::Value Faults::rules() const {
  std::lock_guard lock(mutex_);
  json::Value out = json::Value::array();
  for (const auto& r : rules_) out.push_back(r.to_json());
  return out;
}

std::optional<FaultRule> Faults::take(std::string_view method, std::string_view path) {
  std::lock_guard lock(mutex_);
  // The first matching rule in insertion order wins, and a rule without a method or path matches
  // any. The copy is taken after the hit is counted and before any erase, since erase invalidates
  // it. A rule with times = 2 is returned twice and removed on the second take.
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->method && *it->method != method) continue;
    if (it->path && !httpd::path_matches(*it->path, path)) continue;
    ++it->hits;
    FaultRule used = *it;
    if (it->times && --*it->times == 0) rules_.erase(it);
    return used;
  }
  return std::nullopt;
}

bool Faults::hold(std::string_view method, std::string_view path, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The entry is visible through held() as soon as it is pushed, even before the wait starts.
  const int64_t id = next_hold_++;
  held_.push_back(Held{id, std::string(method), std::string(path), now_text()});
  // Finished on shutdown, on release, or if the entry has vanished. Both waits test this before
  // blocking, so after shutdown a new hold returns immediately.
  const auto done = [&] {
    if (stopping_) return true;
    for (const auto& h : held_) {
      if (h.id == id) return h.released;
    }
    return true;
  };
  // A zero limit waits with no timeout, until a release or shutdown.
  if (limit.count() > 0) {
    changed_.wait_for(lock, limit, done);
  } else {
    changed_.wait(lock, done);
  }
  // The entry is removed however the wait ended, including on timeout.
  std::erase_if(held_, [&](const Held& h) { return h.id == id; });
  // False only when shutdown ended or preceded the wait; a release and a timeout both give true.
  return !stopping_;
}

int64_t Faults::release(std::optional<int64_t> id) {
  int64_t n = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& h : held_) {
      // With no id every unreleased entry is released; the count covers only entries newly
      // released by this call.
      if (h.released || (id && h.id != *id)) continue;
      h.released = true;
      ++n;
    }
  }
  // Flags are set under the lock and waiters recheck done, so notifying after the lock is released
  // still wakes every affected hold.
  changed_.notify_all();
  return n;
}

json::Value Faults::held() const {
  std::lock_guard lock(mutex_);
  json::Value out = json::Value::array();
  for (const auto& h : held_) {
    // Released entries whose holds have not yet woken and removed themselves are left out.
    if (h.released) continue;
    out.push_back({{"id", h.id}, {"method", h.method}, {"path", h.path}, {"since", h.since}});
  }
  return out;
}

void Faults::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so no waiter can miss it between checking done and blocking; it is never
    // cleared.
    stopping_ = true;
  }
  changed_.notify_all();
}

}  // namespace tlw::devsvc
