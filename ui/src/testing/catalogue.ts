import type { TaskGroup, TaskList, TaskView } from "../types";

export function makeTask(id: string, key: string, title: string, status: string, extra: Partial<TaskView> = {}): TaskView {
  return { id, key, title, status, priority: null, description: null, ...extra };
}

/** A small catalogue: two projects and the tasks without one. */
export const GROUPS: TaskGroup[] = [
  {
    project_id: "p-web",
    project_name: "Website Relaunch",
    project_code: "WEB",
    tasks: [
      makeTask("t1", "WEB-1", "Fix login page", "todo", { priority: "high", description: "Users see a blank page." }),
      makeTask("t2", "WEB-2", "Write release notes", "in_progress"),
      makeTask("t3", "WEB-3", "Retire old banner", "done"),
    ],
  },
  {
    project_id: "p-app",
    project_name: "Mobile App",
    project_code: "APP",
    tasks: [
      makeTask("t4", "APP-7", "Crash on start", "todo"),
      makeTask("t5", "", "Untitled chore", "cancelled"),
    ],
  },
  {
    project_id: null,
    project_name: "No project",
    project_code: "",
    tasks: [makeTask("t6", "", "Inbox review", "review")],
  },
];

export function taskList(groups: TaskGroup[] = GROUPS, fromCache = false, error: string | null = null): TaskList {
  return { groups, from_cache: fromCache, error };
}

/** A large catalogue: `projects` projects of `perProject` tasks each, statuses in turn. */
export function bigCatalogue(projects: number, perProject: number): TaskGroup[] {
  const statuses = ["todo", "in_progress", "done", "cancelled"];
  return Array.from({ length: projects }, (_, p) => ({
    project_id: `p${p}`,
    project_name: `Project ${p}`,
    project_code: `P${p}`,
    tasks: Array.from({ length: perProject }, (_, t) =>
      makeTask(`p${p}-t${t}`, `P${p}-${t}`, `Task ${t} of project ${p}`, statuses[t % statuses.length]!, {
        priority: t % 3 === 0 ? "high" : null,
        description: t % 5 === 0 ? `Details of task ${t}` : null,
      }),
    ),
  }));
}
