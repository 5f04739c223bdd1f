/*
 * Holds a fixed demo data set: two workspaces, three accounts, four projects and twenty-five
 * tasks. The set is built once on first use and shared read-only afterwards. Each lookup is a
 * linear scan over a small vector and returns either a pointer into the catalogue or nullptr.
 * Because the catalogue is a function-local static that is never changed after build(), those
 * pointers stay valid for the rest of the program. Records refer to workspaces, projects and
 * accounts only by the id strings defined at the top, so a mistyped id silently makes a lookup
 * miss.
 */
#include "tools/dev-service/catalogue.hpp"

#include <algorithm>

namespace tlw::devsvc {
namespace {

// Workspace ids. Every workspace_id field below must equal one of these, or workspace() and task()
// will not find the record.
constexpr const char* kNorthwind = "774ecbce-b37f-42f0-9e96-a57ee6eae5db";
constexpr const char* kBluefin = "8823d957-6410-4816-81ed-1932acd7d951";

// Account ids, used both as Account::id and inside the task assignee lists.
constexpr const char* kDemo = "5cbbd498-af2f-4a7c-8b70-4893feda41c5";
constexpr const char* kConsultant = "373efa51-bfde-4ad6-be84-8d5821dccd7e";
// A colleague who never signs in here: the owner of tasks that are not
// the demo users', so that "tasks/mine" visibly filters.
constexpr const char* kColleague = "f16e9bc9-cf59-4cfe-bdd4-0a445551db4b";

// Project ids: the first three belong to the first workspace, the last to the second.
constexpr const char* kWeb = "749f9187-6f7d-4ffc-afc1-48f2367dade1";
constexpr const char* kMobile = "cbd692a0-c73c-424c-a212-55e689b2ce66";
constexpr const char* kOps = "8b3be3a6-78d8-4ae3-9ea2-ac6623f21354";
constexpr const char* kData = "552b4ffc-f658-43fa-8b9b-f2174aec5534";

// Fills each vector by aggregate initialisation, so values must follow the struct's field order. A
// Task, for example, is id, workspace, project, title, status, priority, description, then
// assignees.
Catalogue build() {
  Catalogue c;
  // The second field is the slug that workspace_by_slug matches.
  c.workspaces = {
      {kNorthwind, "northwind", "Northwind Studio", "business"},
      {kBluefin, "bluefin", "Bluefin Labs", "team"},
  };
  // The first account belongs to one workspace and the second to both. The third is never offered
  // as a sign-in.
  c.accounts = {
      {kDemo, std::string(kPlainEmail), "Dana Demo", {kNorthwind}},
      {kConsultant, std::string(kChooserEmail), "Casey Consultant", {kNorthwind, kBluefin}},
      {kColleague, "sam@tallyweave.test", "Sam Colleague", {kNorthwind}},
  };
  // Each project names its workspace by id. The project code is plain data that no lookup here
  // uses.
  c.projects = {
      {kWeb, kNorthwind, "Website Relaunch", "WEB"},
      {kMobile, kNorthwind, "Mobile App", "MOB"},
      {kOps, kNorthwind, "Internal Operations", "OPS"},
      {kData, kBluefin, "Data Platform", "DATA"},
  };
  // Assignee lists shared by several tasks. "both" puts a task in the lists of the two accounts
  // that sign in.
  const std::vector<std::string> both = {kDemo, kConsultant};
  const std::vector<std::string> demo = {kDemo};
  const std::vector<std::string> colleague = {kColleague};
  const std::vector<std::string> consultant = {kConsultant};
  // Together the tasks use every status and priority named in the Task declaration. Tasks assigned
  // only to the colleague appear in no demo user's own list.
  c.tasks = {
      // Website Relaunch
      {"cd18d246-e245-46fa-9f48-189b8c552999", kNorthwind, kWeb, "Design the new landing page",
       "in_progress", "high", "Hero, pricing teaser and sign-up call to action.", both},
      {"e5880c73-d279-4455-b603-21264b9e52b7", kNorthwind, kWeb,
       "Migrate blog posts to the new CMS", "todo", "medium",
       "About 140 posts; keep the old URLs as redirects.", demo},
      {"a4105de2-acc2-408b-a216-b50a41c088dd", kNorthwind, kWeb, "Accessibility audit", "todo",
       "high", "WCAG 2.1 AA on the five most visited pages.", both},
      {"c73347d2-4d16-4074-ac39-f557e75968bd", kNorthwind, kWeb, "Set up analytics events", "done",
       "low", "", demo},
      {"d4a642e2-a97b-4eac-92bc-21bec2be32c4", kNorthwind, kWeb, "Cookie banner copy review",
       "cancelled", "low", "Replaced by the consent manager's default text.", demo},
      {"c66fe631-8645-441b-9b27-371513db68b0", kNorthwind, kWeb, "Performance budget for images",
       "in_progress", "medium", "", demo},
      {"22ad9fc3-734a-46c2-adb2-40161bb3e225", kNorthwind, kWeb, "Footer navigation", "todo", "low",
       "", colleague},
      // Mobile App
      {"008189a3-0d4c-4112-8888-7c19146d3188", kNorthwind, kMobile,
       "Offline mode for the order list", "in_progress", "urgent",
       "Cache the last 200 orders; sync when back online.", demo},
      {"02e58ee0-3f8d-453a-930c-2eee1b2a0941", kNorthwind, kMobile,
       "Push notification settings screen", "todo", "medium", "", demo},
      {"779655b5-fa3f-4483-8697-333fd2a6a079", kNorthwind, kMobile,
       "Fix crash on Android 12 camera picker", "in_progress", "urgent",
       "Crash report #4412; only on Pixel 6.", both},
      {"d814240e-171c-4a37-8a5a-79c2c103945f", kNorthwind, kMobile, "App Store screenshots", "todo",
       "low", "", demo},
      {"c5c803a0-16ac-4979-b4dd-f53f09a9a995", kNorthwind, kMobile, "Dark theme colours", "done",
       "medium", "", demo},
      {"6a056422-8b29-458c-bda1-075a4c8544b4", kNorthwind, kMobile, "Release 2.4 checklist", "todo",
       "high", "Store review notes, staged rollout, crash watch.", demo},
      // Internal Operations
      {"eb48337c-362a-4a95-adc4-fa754ef14d76", kNorthwind, kOps, "Weekly planning meeting",
       "in_progress", "medium", "Mondays, 30 minutes.", both},
      {"5d2ed82a-78ac-4b0e-afbc-0e185d7b1806", kNorthwind, kOps, "Onboard the new designer", "todo",
       "medium", "Accounts, hardware, first-week plan.", demo},
      {"19de32be-225d-4bf7-bb2c-de0de9c5de88", kNorthwind, kOps, "Renew the SSL certificates",
       "todo", "urgent", "Expire at the end of the month.", demo},
      {"81d40ece-4040-473c-b15e-635c98dd5fdc", kNorthwind, kOps, "Quarterly invoices", "done",
       "high", "", demo},
      {"9a3f4d6c-8db9-44a1-ad4e-916b4fc338d8", kNorthwind, kOps, "Office move logistics",
       "cancelled", "low", "", colleague},
      // No project: shown as "Other tasks".
      {"0eb2084e-070d-44db-a38b-abcbdcd38459", kNorthwind, std::nullopt, "Expense report", "todo",
       "low", "Receipts from the March trip.", both},
      {"1dffc25d-2702-44ed-8670-5f11f90ac405", kNorthwind, std::nullopt, "Answer client e-mails",
       "in_progress", "medium", "", demo},
      // Data Platform (Bluefin Labs)
      {"9296439f-e2bc-47c1-afff-71ad903d8cb9", kBluefin, kData, "Nightly ingestion job",
       "in_progress", "high", "Move the cron job to the scheduler.", consultant},
      {"8ca08057-1bec-4c45-b877-f793036a3f76", kBluefin, kData, "Schema review for events table",
       "todo", "medium", "", consultant},
      {"e6d3fc93-396b-4756-acd5-9b5bba887054", kBluefin, kData, "Dashboard for churn metrics",
       "todo", "high", "", consultant},
      {"5a7e1fbc-a4ca-460c-a98d-5f3f884c3942", kBluefin, kData, "Data retention policy", "done",
       "medium", "", consultant},
      {"2b286c5c-18df-4a67-b263-315580e47361", kBluefin, kData, "Backfill March events", "todo",
       "urgent", "", consultant},
  };
  return c;
}

}  // namespace

// Exact, case-sensitive match on id; nullptr when no workspace has it.
const Workspace* Catalogue::workspace(std::string_view id) const {
  for (const auto& w : workspaces) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

// Exact match on slug; nullptr when none matches.
const Workspace* Catalogue::workspace_by_slug(std::string_view slug) const {
  for (const auto& w : workspaces) {
    if (w.slug == slug) return &w;
  }
  return nullptr;
}

// Exact match on id; nullptr for an unknown account.
const Account* Catalogue::account(std::string_view id) const {
  for (const auto& a : accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Byte-for-byte comparison, so an address that differs only in letter case is not found.
const Account* Catalogue::account_by_email(std::string_view email) const {
  for (const auto& a : accounts) {
    if (a.email == email) return &a;
  }
  return nullptr;
}

// Both the task id and the workspace must match. A real task id asked for under another workspace
// therefore gives nullptr.
const Task* Catalogue::task(std::string_view workspace_id, std::string_view task_id) const {
  for (const auto& t : tasks) {
    if (t.id == task_id && t.workspace_id == workspace_id) return &t;
  }
  return nullptr;
}

// Checks only the account's own workspace list; it does not check that the workspace exists in the
// catalogue.
bool Catalogue::is_member(const Account& a, std::string_view workspace_id) const {
  return std::find(a.workspace_ids.begin(), a.workspace_ids.end(), workspace_id) !=
         a.workspace_ids.end();
}

// The function-local static is initialised exactly once, even if first calls race, as the language
// guarantees, and the same object is returned after that.
const Catalogue& demo_catalogue() {
  static const Catalogue c = build();
  return c;
}

}  // namespace tlw::devsvc
