// The task catalogue for the picker: fetched from the server, kept as the
// "tasks_cache" setting for when the server cannot be reached, and looked up
// for the running task's title.
//
// The cache records the user it was fetched for, and only that user gets it
// back: one person never sees another's tasks on a shared machine.

#include <string>
#include <string_view>
#include <utility>

#include "core/tasks.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/state.hpp"
#include "net/api.hpp"

namespace tlw::commands {
namespace {

constexpr std::string_view kOwnerField = "user_id";

Result<std::vector<json::Value>, ApiError> fetch_array(const AppApi& api, std::string_view path) {
  auto answer = api.call_with_auth(HttpMethod::Get, path, ApiBody{});
  if (!answer) return err(std::move(answer).error());
  return answer->json_array();
}

// "tasks/mine", then "projects"; the first failure ends the fetch.
Result<TaskSnapshot, ApiError> fetch_catalogue(const AppApi& api) {
  auto tasks = fetch_array(api, "tasks/mine");
  if (!tasks) return err(std::move(tasks).error());
  auto projects = fetch_array(api, "projects");
  if (!projects) return err(std::move(projects).error());
  return TaskSnapshot{std::move(tasks).value(), std::move(projects).value()};
}

struct Cached {
  TaskSnapshot snapshot;
  std::string owner;
};

// The cache when it is readable and records its owner; anything else
// counts as no cache.
std::optional<Cached> read_cache(store::SqliteStore& store) {
  auto stored = store.get(kTasksCacheKey);
  if (!stored || !stored->has_value()) return std::nullopt;
  auto doc = json::parse_strict(**stored);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  for (std::string_view key :
       {std::string_view("tasks"), std::string_view("projects"), kOwnerField}) {
    if (doc->occurrences({key}) != 1) return std::nullopt;
  }
  const json::Value& v = doc->value;
  const auto owner = json::get_string(v, kOwnerField);
  const json::Value* tasks = json::get_array(v, "tasks");
  const json::Value* projects = json::get_array(v, "projects");
  if (!owner || tasks == nullptr || projects == nullptr) return std::nullopt;
  return Cached{TaskSnapshot{tasks->get<std::vector<json::Value>>(),
                             projects->get<std::vector<json::Value>>()},
                *owner};
}

// A failed write only means the next fallback is older.
void write_cache(store::SqliteStore& store, const TaskSnapshot& snapshot,
                 const std::string& owner) {
  json::Value v = json::Value::object();
  v["tasks"] = snapshot.tasks;
  v["projects"] = snapshot.projects;
  v[std::string(kOwnerField)] = owner;
  (void)store.put(kTasksCacheKey, json::compact(v));
}

json::Ordered task_list(const std::vector<TaskGroup>& groups, bool from_cache,
                        std::optional<std::string> error) {
  json::Ordered list = json::Ordered::object();
  list["groups"] = groups_json(groups);
  list["from_cache"] = from_cache;
  list["error"] = error ? json::Ordered(std::move(*error)) : json::Ordered(nullptr);
  return list;
}

std::optional<std::string> signed_in_user(AppState& s) {
  auto rt = s.tracking.lock();
  return rt->user_id;
}

}  // namespace

Answer list_tasks(AppState& s) {
  bool tasks_enabled = false;
  std::optional<std::string> user;
  {
    auto rt = s.tracking.lock();
    tasks_enabled = rt->policy.tasks_enabled;
    user = rt->user_id;
  }
  if (!tasks_enabled) return task_list({}, false, std::nullopt);

  // No lock from here: the requests may take seconds. Bound to the user:
  // while another user's sign-in is being stored, neither request goes out
  // under that user's token.
  auto fetched = fetch_catalogue(user ? s.api.for_user(*user) : s.api);
  // Another user signed in meanwhile: neither this user's lists nor their
  // cache go to the page, which is the other user's now.
  if (user && signed_in_user(s) != user) return err(ApiError::user_changed().message);
  if (fetched) {
    if (user) write_cache(s.store, *fetched, *user);
    return task_list(fetched->groups(), false, std::nullopt);
  }
  const ApiError& failure = fetched.error();
  if (failure.is_user_changed()) return err(failure.message);
  if (failure.is_feature_disabled()) {
    s.policy_wake.notify();
    return task_list({}, false, std::nullopt);
  }
  if (user) {
    if (auto cached = read_cache(s.store); cached && cached->owner == *user) {
      return task_list(cached->snapshot.groups(), true, failure.message);
    }
  }
  return err(failure.message);
}

std::optional<std::string> cached_task_title(AppState& s, const std::optional<std::string>& user_id,
                                             std::string_view task_id) {
  if (!user_id) return std::nullopt;
  auto cached = read_cache(s.store);
  if (!cached || cached->owner != *user_id) return std::nullopt;
  for (const Task& task : cached->snapshot.read_tasks()) {
    if (task.id == task_id) return task.title;
  }
  return std::nullopt;
}

}  // namespace tlw::commands
