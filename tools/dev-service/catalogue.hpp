#pragma once

// The demo organisation the development service plays: two workspaces, two
// accounts (one in a single workspace, one that must choose between both)
// and a task catalogue. Ids are fixed, so that an agent's cached task list
// and stored sign-in stay valid across restarts of the service.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlw::devsvc {

struct Workspace {
  std::string id;
  std::string slug;
  std::string name;
  std::string plan;
};

struct Account {
  std::string id;
  std::string email;
  std::string name;
  std::vector<std::string> workspace_ids;  // in the order they are offered
};

struct Project {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string code;
};

struct Task {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> project_id;
  std::string title;
  std::string status;    // "todo", "in_progress", "done", "cancelled"
  std::string priority;  // "low", "medium", "high", "urgent"
  std::string description;
  std::vector<std::string> assignee_ids;
};

struct Catalogue {
  std::vector<Workspace> workspaces;
  std::vector<Account> accounts;
  std::vector<Project> projects;
  std::vector<Task> tasks;

  const Workspace* workspace(std::string_view id) const;
  const Workspace* workspace_by_slug(std::string_view slug) const;
  const Account* account(std::string_view id) const;
  const Account* account_by_email(std::string_view email) const;
  const Task* task(std::string_view workspace_id, std::string_view task_id) const;
  bool is_member(const Account& a, std::string_view workspace_id) const;
};

const Catalogue& demo_catalogue();

// The two demo sign-ins.
inline constexpr std::string_view kPlainEmail = "demo@tallyweave.test";
inline constexpr std::string_view kChooserEmail = "consultant@tallyweave.test";

}  // namespace tlw::devsvc
