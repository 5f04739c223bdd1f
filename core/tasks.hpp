#pragma once

// The task catalogue: the server's "tasks/mine" and "projects" arrays as
// received (kept offline under "tasks_cache"), the lenient reading of their
// elements and the grouping by project that the task picker shows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace tlw {

struct Task {
  std::string id;
  std::string title;
  std::optional<std::string> project_id;
  std::string status;
  std::optional<std::string> priority;
  std::optional<std::string> description;

  // None when the element has no non-empty string "id" (or is no object).
  static std::optional<Task> from_json(const json::Value& element);

  friend bool operator==(const Task&, const Task&) = default;
};

struct Project {
  std::string id;
  // "Other tasks" when the server gives no usable name.
  std::string name;
  std::optional<std::string> code;

  static std::optional<Project> from_json(const json::Value& element);

  friend bool operator==(const Project&, const Project&) = default;
};

// One task as the picker shows it.
struct TaskView {
  std::string id;
  // The code of the task's project; empty without a known project or code.
  std::string key;
  std::string title;
  std::string status;
  std::optional<std::string> priority;
  std::optional<std::string> description;

  // Keys "id", "key", "title", "status", "priority", "description".
  json::Ordered to_json() const;

  friend bool operator==(const TaskView&, const TaskView&) = default;
};

struct TaskGroup {
  // None for the group of tasks without a known project.
  std::optional<std::string> project_id;
  std::string project_name;
  std::string project_code;
  std::vector<TaskView> tasks;

  // Keys "project_id", "project_name", "project_code", "tasks".
  json::Ordered to_json() const;

  friend bool operator==(const TaskGroup&, const TaskGroup&) = default;
};

// The two server arrays exactly as received; elements are parsed only when
// used, so an unreadable one is skipped without losing the rest.
struct TaskSnapshot {
  std::vector<json::Value> tasks;
  std::vector<json::Value> projects;

  // Every element that reads as a task / project, in the server's order.
  std::vector<Task> read_tasks() const;
  std::vector<Project> read_projects() const;
  std::vector<TaskGroup> groups() const;


  friend bool operator==(const TaskSnapshot&, const TaskSnapshot&) = default;
};

// The groups as one JSON array, for the page's task list.
json::Ordered groups_json(const std::vector<TaskGroup>& groups);

namespace tasks {

inline constexpr std::string_view kOtherTasks = "Other tasks";

// Groups tasks by the lower-cased name of their project, ordered by that
// name byte-wise; tasks keep the server's order inside a group.
std::vector<TaskGroup> group(const std::vector<Task>& tasks, const std::vector<Project>& projects);

}  // namespace tasks
}  // namespace tlw
