import { describe, expect, it } from "vitest";
import { GROUPS, makeTask } from "./testing/catalogue";
import {
  buildTaskIndex,
  countTasks,
  readNotes,
  readTaskList,
  searchQuery,
  taskIds,
  taskLabel,
  taskTooltip,
  visibleGroups,
} from "./tasks";

function shown(filter: string, search: string) {
  const groups = visibleGroups(GROUPS, filter, searchQuery(search));
  return { groups: groups.map((g) => [g.group.project_name, g.tasks.map((t) => t.task.id)]), count: countTasks(groups) };
}

describe("visible groups", () => {
  it.each([
    ["all", "", [["Website Relaunch", ["t1", "t2", "t3"]], ["Mobile App", ["t4", "t5"]], ["No project", ["t6"]]]],
    ["todo", "", [["Website Relaunch", ["t1"]], ["Mobile App", ["t4"]]]],
    ["in_progress", "", [["Website Relaunch", ["t2"]]]],
    ["done", "", [["Website Relaunch", ["t3"]]]],
    // A project name match keeps all of the project's tasks that pass the chip.
    ["all", "  MOBILE ", [["Mobile App", ["t4", "t5"]]]],
    ["todo", "mobile", [["Mobile App", ["t4"]]]],
    // Titles and keys are searched without regard to case; descriptions are not.
    ["all", "release", [["Website Relaunch", ["t2"]]]],
    ["all", "app-7", [["Mobile App", ["t4"]]]],
    ["all", "blank page", []],
    // "re" is in "Website Relaunch": the whole project, plus matching titles elsewhere.
    ["all", "re", [["Website Relaunch", ["t1", "t2", "t3"]], ["Mobile App", ["t5"]], ["No project", ["t6"]]]],
    ["done", "crash", []],
  ])("chip %j with search %j", (filter, search, expected) => {
    const { groups, count } = shown(filter, search);
    expect(groups).toEqual(expected);
    expect(count).toBe((expected as [string, string[]][]).reduce((n, [, ids]) => n + ids.length, 0));
  });

  it("shows a status without a chip, and cancelled tasks, only under All", () => {
    for (const chip of ["todo", "in_progress", "done"]) {
      const ids = visibleGroups(GROUPS, chip, "").flatMap((g) => g.tasks.map((t) => t.task.id));
      expect(ids).not.toContain("t5");
      expect(ids).not.toContain("t6");
    }
  });

  it("keys groups by project id, or by name without one, and keeps row keys unique when ids repeat", () => {
    const twice = [
      { ...GROUPS[2]!, tasks: [makeTask("x", "", "A", "todo"), makeTask("x", "", "B", "todo")] },
      { ...GROUPS[2]! },
    ];
    const groups = visibleGroups(twice, "all", "");
    expect(groups.map((g) => [g.key, g.rowKey])).toEqual([
      ["No project", "No project"],
      ["No project", "No project#1"],
    ]);
    expect(groups[0]!.tasks.map((t) => t.rowKey)).toEqual(["x", "x#1"]);
    expect(visibleGroups(GROUPS, "all", "")[0]!.key).toBe("p-web");
  });
});

describe("task index and ids", () => {
  it("lists ids group by group and lets the later of two equal ids win in the index", () => {
    const groups = [
      { ...GROUPS[0]!, tasks: [makeTask("a", "A-1", "First", "todo")] },
      { ...GROUPS[1]!, tasks: [makeTask("b", "B-1", "Other", "todo"), makeTask("a", "A-2", "Second", "todo")] },
    ];
    expect(taskIds(groups)).toEqual(["a", "b", "a"]);
    expect(buildTaskIndex(groups).get("a")!.title).toBe("Second");
  });
});

describe("task texts", () => {
  it.each([
    [GROUPS[0]!.tasks[0]!, "Status: To do\nPriority: high\nUsers see a blank page."],
    [GROUPS[0]!.tasks[1]!, "Status: In progress"],
    [GROUPS[2]!.tasks[0]!, "Status: review"],
    [makeTask("e", "", "Empty extras", "done", { priority: "", description: "" }), "Status: Done"],
  ])("tooltip of %#", (task, tooltip) => {
    expect(taskTooltip(task)).toBe(tooltip);
  });

  it("names the running task with its key, by title without one, and generically when unknown", () => {
    expect(taskLabel(GROUPS[0]!.tasks[0])).toBe("WEB-1 - Fix login page");
    expect(taskLabel(GROUPS[1]!.tasks[1])).toBe("Untitled chore");
    expect(taskLabel(undefined)).toBe("Current task");
  });
});

describe("reading answers", () => {
  it("refuses a task list without groups with a readable text", () => {
    for (const answer of [null, "x", {}, { groups: null }]) {
      expect(() => readTaskList(answer)).toThrow("Tallyweave received a task list it could not read.");
    }
  });

  it("fills missing fields and drops tasks that have no text id", () => {
    const list = readTaskList({
      groups: [{ project_id: null, project_name: "P", tasks: [{ id: 5, title: "no id" }, { id: "ok", title: "T" }] }],
      from_cache: 1,
    });
    expect(list).toEqual({
      groups: [
        {
          project_id: null,
          project_name: "P",
          project_code: "",
          tasks: [{ id: "ok", key: "", title: "T", status: "", priority: null, description: null }],
        },
      ],
      from_cache: false,
    });
  });

  it("keeps only text notes", () => {
    expect(readNotes({ a: "note", b: 3, c: null })).toEqual({ a: "note" });
    expect(readNotes(null)).toEqual({});
    expect(readNotes(["x"])).toEqual({});
  });
});
