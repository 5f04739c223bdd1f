#include "core/tasks.hpp"

#include <map>

#include "base/text.hpp"

namespace tlw {
namespace {

// A string value that is present and not empty; anything else is absent.
std::optional<std::string> non_empty_string(const json::Value& obj, std::string_view key) {
  auto s = json::get_string(obj, key);
  if (s && s->empty()) return std::nullopt;
  return s;
}

json::Ordered text_or_null(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

}  // namespace

std::optional<Task> Task::from_json(const json::Value& element) {
  auto id = non_empty_string(element, "id");
  if (!id) return std::nullopt;
  Task t;
  t.id = std::move(*id);
  t.title = json::get_string(element, "title").value_or("");
  t.project_id = non_empty_string(element, "project_id");
  t.status = json::get_string(element, "status").value_or("");
  t.priority = non_empty_string(element, "priority");
  t.description = non_empty_string(element, "description");
  return t;
}

std::optional<Project> Project::from_json(const json::Value& element) {
  auto id = non_empty_string(element, "id");
  if (!id) return std::nullopt;
  Project p;
  p.id = std::move(*id);
  p.name = non_empty_string(element, "name").value_or(std::string(tasks::kOtherTasks));
  p.code = non_empty_string(element, "code");
  return p;
}

json::Ordered TaskView::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["id"] = id;
  o["key"] = key;
  o["title"] = title;
  o["status"] = status;
  o["priority"] = text_or_null(priority);
  o["description"] = text_or_null(description);
  return o;
}

json::Ordered TaskGroup::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["project_id"] = text_or_null(project_id);
  o["project_name"] = project_name;
  o["project_code"] = project_code;
  json::Ordered list = json::Ordered::array();
  for (const TaskView& t : tasks) list.push_back(t.to_json());
  o["tasks"] = std::move(list);
  return o;
}

json::Ordered groups_json(const std::vector<TaskGroup>& groups) {
  json::Ordered a = json::Ordered::array();
  for (const TaskGroup& g : groups) a.push_back(g.to_json());
  return a;
}

std::vector<Task> TaskSnapshot::read_tasks() const {
  std::vector<Task> out;
  for (const json::Value& v : tasks) {
    if (auto t = Task::from_json(v)) out.push_back(std::move(*t));
  }
  return out;
}

std::vector<Project> TaskSnapshot::read_projects() const {
  std::vector<Project> out;
  for (const json::Value& v : projects) {
    if (auto p = Project::from_json(v)) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<TaskGroup> TaskSnapshot::groups() const { return tasks::group(read_tasks(), read_projects()); }

namespace tasks {

std::vector<TaskGroup> group(const std::vector<Task>& task_list, const std::vector<Project>& projects) {
  std::map<std::string_view, const Project*> by_id;
  for (const Project& p : projects) by_id[p.id] = &p;  // a later duplicate id wins

  // std::string orders by unsigned bytes, which is the order the page shows.
  std::map<std::string, TaskGroup> groups;
  for (const Task& t : task_list) {
    const Project* project = nullptr;
    if (t.project_id) {
      if (auto it = by_id.find(*t.project_id); it != by_id.end()) project = it->second;
    }
    const std::string name = project ? project->name : std::string(kOtherTasks);
    const std::string code = project ? project->code.value_or("") : std::string();

    auto [it, created] = groups.try_emplace(text::to_lower(name));
    if (created) {
      it->second.project_id = project ? std::optional<std::string>(project->id) : std::nullopt;
      it->second.project_name = name;
      it->second.project_code = code;
    }
    it->second.tasks.push_back(TaskView{t.id, code, t.title, t.status, t.priority, t.description});
  }

  std::vector<TaskGroup> out;
  out.reserve(groups.size());
  for (auto& [key, g] : groups) out.push_back(std::move(g));
  return out;
}

}  // namespace tasks
}  // namespace tlw
