/*
 * Checks how task and project JSON from the server becomes grouped task lists. Single elements are
 * read leniently into Task and Project. TaskSnapshot keeps the raw arrays and reads them, skipping
 * unreadable elements. groups or tasks::group then bucket tasks under their project's lower-cased
 * name, sorted bytewise, and groups_json writes the result out. Tasks without a known project fall
 * into the Other tasks group.
 */
#include "core/tasks.hpp"

#include <gtest/gtest.h>

namespace tlw {
namespace {

// A parse failure marks the test failed and returns a default value, so the loop goes on.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

// Parses array text and copies out its elements, in the form the server lists arrive.
std::vector<json::Value> elements(std::string_view array_text) {
  const json::Value a = parse(array_text);
  return std::vector<json::Value>(a.begin(), a.end());
}

TEST(Task, ReadsElementsLeniently) {
  struct Case {
    const char* element;
    std::optional<Task> expected;
  };
  // Only a non-empty string id is required, and it is kept untrimmed. Title and status fall back
  // to an empty string, while project_id, priority and description become absent when missing,
  // empty or not a string. Anything but an object is refused.
  const Case cases[] = {
      {R"({"id":"t1","title":"Write","project_id":"p1","status":"open","priority":"high","description":"d"})",
       Task{"t1", "Write", "p1", "open", "high", "d"}},
      {R"({"id":"t1"})", Task{"t1", "", std::nullopt, "", std::nullopt, std::nullopt}},
      {R"({"id":"t1","title":"","status":"","priority":"","description":"","project_id":""})",
       Task{"t1", "", std::nullopt, "", std::nullopt, std::nullopt}},
      {R"({"id":"t1","title":5,"status":null,"priority":["x"],"description":{},"project_id":7})",
       Task{"t1", "", std::nullopt, "", std::nullopt, std::nullopt}},
      {R"({"id":" t1 ","title":"  spaced  "})", Task{" t1 ", "  spaced  ", std::nullopt, "", std::nullopt, std::nullopt}},
      {R"({"title":"no id"})", std::nullopt},
      {R"({"id":"","title":"empty id"})", std::nullopt},
      {R"({"id":42,"title":"numeric id"})", std::nullopt},
      {R"({"id":null})", std::nullopt},
      {R"("t1")", std::nullopt},
      {R"(["t1"])", std::nullopt},
      {"null", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Task::from_json(parse(c.element)), c.expected) << c.element;
}

TEST(Project, ReadsElementsLeniently) {
  struct Case {
    const char* element;
    std::optional<Project> expected;
  };
  // A missing, empty or non-string name becomes Other tasks, and the code becomes absent in the
  // same cases. An id that is not a string refuses the project.
  const Case cases[] = {
      {R"({"id":"p1","name":"Alpha","code":"ALP"})", Project{"p1", "Alpha", "ALP"}},
      {R"({"id":"p1"})", Project{"p1", "Other tasks", std::nullopt}},
      {R"({"id":"p1","name":"","code":""})", Project{"p1", "Other tasks", std::nullopt}},
      {R"({"id":"p1","name":3,"code":false})", Project{"p1", "Other tasks", std::nullopt}},
      {R"({"name":"Alpha"})", std::nullopt},
      {R"({"id":1,"name":"Alpha"})", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Project::from_json(parse(c.element)), c.expected) << c.element;
}

TEST(TaskSnapshot, SkipsUnreadableElementsAndKeepsTheRest) {
  // Among the tasks only a and b have readable ids, and among the projects only p and q; the
  // survivors keep their order.
  const TaskSnapshot snap{elements(R"([{"id":"a"},{"title":"no id"},{"id":""},{"id":3},"x",{"id":"b"}])"),
                          elements(R"([{"id":"p"},{"name":"no id"},{"id":"q","name":"Q"}])")};
  const auto tasks = snap.read_tasks();
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].id, "a");
  EXPECT_EQ(tasks[1].id, "b");
  const auto projects = snap.read_projects();
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[1].name, "Q");
  // The snapshot itself keeps every element for the cache.
  EXPECT_EQ(snap.tasks.size(), 6u);
}

// Builds a snapshot from the two array texts and returns its grouped JSON as compact text.
std::string groups_text(std::string_view tasks, std::string_view projects) {
  const TaskSnapshot snap{elements(tasks), elements(projects)};
  return json::compact(groups_json(snap.groups()));
}

TEST(TaskGroups, GroupsByLowerCasedProjectName) {
  // Alpha and alpha share a group under the project of the first task that
  // reached it; beta comes before Gamma whatever the letter case.
  const std::string tasks = R"([
    {"id":"t1","title":"one","project_id":"g","status":"open"},
    {"id":"t2","title":"two","project_id":"a2","status":"done","priority":"low"},
    {"id":"t3","title":"three","project_id":"b","status":"open","description":"x"},
    {"id":"t4","title":"four","project_id":"a1","status":"open"}
  ])";
  const std::string projects = R"([
    {"id":"a1","name":"Alpha","code":"A1"},
    {"id":"a2","name":"alpha","code":"A2"},
    {"id":"b","name":"beta"},
    {"id":"g","name":"Gamma","code":"G"},
    {"id":"unused","name":"Aardvark"}
  ])";
  // Group fields come from the first task to reach the group: t2 arrives before t4, so the alpha
  // group carries a2, alpha and A2. Each task's key is still its own project's code, so t4 keeps
  // A1. Tasks keep their input order within a group, a project without a code writes an empty
  // string, and an unused project makes no group.
  EXPECT_EQ(groups_text(tasks, projects),
            R"([{"project_id":"a2","project_name":"alpha","project_code":"A2","tasks":[)"
            R"({"id":"t2","key":"A2","title":"two","status":"done","priority":"low","description":null},)"
            R"({"id":"t4","key":"A1","title":"four","status":"open","priority":null,"description":null}]},)"
            R"({"project_id":"b","project_name":"beta","project_code":"","tasks":[)"
            R"({"id":"t3","key":"","title":"three","status":"open","priority":null,"description":"x"}]},)"
            R"({"project_id":"g","project_name":"Gamma","project_code":"G","tasks":[)"
            R"({"id":"t1","key":"G","title":"one","status":"open","priority":null,"description":null}]}])");
}

TEST(TaskGroups, TasksWithoutAKnownProjectGoToOtherTasks) {
  const std::string tasks = R"([
    {"id":"t1","project_id":"missing"},
    {"id":"t2"},
    {"id":"t3","project_id":"nameless"},
    {"id":"t4","project_id":"other"},
    {"id":"t5","project_id":"zed"}
  ])";
  const std::string projects = R"([
    {"id":"nameless","code":"NL"},
    {"id":"other","name":"OTHER TASKS","code":"OT"},
    {"id":"zed","name":"Zed"}
  ])";
  // t1 names an unknown project and t2 names none, so the group opens with a null id and an empty
  // code. The nameless project's default name and the OTHER TASKS name both lower-case into that
  // same group, and Other tasks sorts before Zed.
  EXPECT_EQ(groups_text(tasks, projects),
            R"([{"project_id":null,"project_name":"Other tasks","project_code":"","tasks":[)"
            R"({"id":"t1","key":"","title":"","status":"","priority":null,"description":null},)"
            R"({"id":"t2","key":"","title":"","status":"","priority":null,"description":null},)"
            R"({"id":"t3","key":"NL","title":"","status":"","priority":null,"description":null},)"
            R"({"id":"t4","key":"OT","title":"","status":"","priority":null,"description":null}]},)"
            R"({"project_id":"zed","project_name":"Zed","project_code":"","tasks":[)"
            R"({"id":"t5","key":"","title":"","status":"","priority":null,"description":null}]}])");
}

TEST(TaskGroups, NamelessProjectFirstGivesItsIdAndCodeToOtherTasks) {
  // Here the nameless project's task comes first, so the group takes its id and code, yet t2,
  // which has no project, still gets an empty key.
  const auto groups = tasks::group({Task{"t1", "", "nameless", "", {}, {}}, Task{"t2", "", {}, "", {}, {}}},
                                   {Project{"nameless", "Other tasks", "NL"}});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].project_id, "nameless");
  EXPECT_EQ(groups[0].project_code, "NL");
  EXPECT_EQ(groups[0].tasks[1].key, "");
}

TEST(TaskGroups, LaterProjectWithTheSameIdWins) {
  // With a repeated project id, the later entry is used for both the group name and the task key.
  const auto groups = tasks::group({Task{"t1", "", "p", "", {}, {}}},
                                   {Project{"p", "First", "F"}, Project{"p", "Second", "S"}});
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].project_name, "Second");
  EXPECT_EQ(groups[0].tasks[0].key, "S");
}

TEST(TaskGroups, EmptyListsAndFullUnicodeLowerCasing) {
  // Projects with no tasks make no groups, and a task whose project is not listed goes to Other
  // tasks.
  EXPECT_TRUE(tasks::group({}, {Project{"p", "P", {}}}).empty());
  const auto all_other = tasks::group({Task{"t", "", "p", "", {}, {}}}, {});
  ASSERT_EQ(all_other.size(), 1u);
  EXPECT_EQ(all_other[0].project_name, "Other tasks");

  // "ÉCOLE" and "école" are one group (full Unicode lower-casing); keys are
  // compared as bytes, so "zoo" (0x7A) sorts before "école" (0xC3 ...).
  const auto groups = tasks::group(
      {Task{"1", "", "e1", "", {}, {}}, Task{"2", "", "z", "", {}, {}}, Task{"3", "", "e2", "", {}, {}}},
      {Project{"e1", "ÉCOLE", {}}, Project{"e2", "école", {}}, Project{"z", "zoo", {}}});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].project_name, "zoo");
  EXPECT_EQ(groups[1].project_name, "ÉCOLE");
  EXPECT_EQ(groups[1].tasks.size(), 2u);
}

}  // namespace
}  // namespace tlw
