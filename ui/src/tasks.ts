import { matchesFilter, statusLabel } from "./shared";
import type { TaskGroup, TaskList, TaskView } from "./types";

// The task catalogue as the tracker view reads it: the answer's shape checks,
// the index by id, and the filtering by status chip and search text. All of
// it is pure so the view can memoise it on the loaded groups alone.

const UNREADABLE_LIST = "Tallyweave received a task list it could not read.";

function text(value: unknown): string {
  return typeof value === "string" ? value : value === null || value === undefined ? "" : String(value);
}

function optionalText(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

function readTask(value: unknown): TaskView | null {
  if (typeof value !== "object" || value === null) return null;
  const task = value as Record<string, unknown>;
  if (typeof task.id !== "string") return null;
  return {
    id: task.id,
    key: text(task.key),
    title: text(task.title),
    status: text(task.status),
    priority: optionalText(task.priority),
    description: optionalText(task.description),
  };
}

function readGroup(value: unknown): TaskGroup | null {
  if (typeof value !== "object" || value === null) return null;
  const group = value as Record<string, unknown>;
  const tasks = Array.isArray(group.tasks) ? group.tasks.map(readTask).filter((t): t is TaskView => t !== null) : [];
  return {
    project_id: optionalText(group.project_id),
    project_name: text(group.project_name),
    project_code: text(group.project_code),
    tasks,
  };
}

/**
 * The "list_tasks" answer with every field the view reads in its expected
 * type. An answer without a group list is refused with a readable text
 * rather than taking the page down; a task without a text id is left out,
 * since nothing could start it.
 */
export function readTaskList(answer: unknown): Pick<TaskList, "groups" | "from_cache"> {
  if (typeof answer !== "object" || answer === null || !Array.isArray((answer as TaskList).groups)) {
    throw UNREADABLE_LIST;
  }
  const list = answer as TaskList;
  return {
    groups: list.groups.map(readGroup).filter((g): g is TaskGroup => g !== null),
    from_cache: list.from_cache === true,
  };
}

/** The "default_notes" answer, keeping only text notes. */
export function readNotes(answer: unknown): Record<string, string> {
  const notes: Record<string, string> = {};
  if (typeof answer !== "object" || answer === null || Array.isArray(answer)) return notes;
  for (const [id, note] of Object.entries(answer as Record<string, unknown>)) {
    if (typeof note === "string") notes[id] = note;
  }
  return notes;
}

/** Every loaded task's id, group by group in list order. */
export function taskIds(groups: readonly TaskGroup[]): string[] {
  return groups.flatMap((group) => group.tasks.map((task) => task.id));
}

/** Every loaded task by id; of two tasks with one id, the later wins. */
export function buildTaskIndex(groups: readonly TaskGroup[]): Map<string, TaskView> {
  const index = new Map<string, TaskView>();
  for (const group of groups) for (const task of group.tasks) index.set(task.id, task);
  return index;
}

/** The key a group's collapsed state is kept under. */
export function groupKey(group: Pick<TaskGroup, "project_id" | "project_name">): string {
  return group.project_id ?? group.project_name;
}

export interface VisibleTask {
  task: TaskView;
  /** Unique among its group's rows even when the catalogue repeats an id. */
  rowKey: string;
}

export interface VisibleGroup {
  group: TaskGroup;
  key: string;
  /** Unique among the visible groups even when two groups share a key. */
  rowKey: string;
  tasks: VisibleTask[];
}

function uniqueKeys() {
  const seen = new Map<string, number>();
  return (key: string) => {
    const count = seen.get(key) ?? 0;
    seen.set(key, count + 1);
    return count === 0 ? key : `${key}#${count}`;
  };
}

/** The search text as it is matched: trimmed and lower case. */
export function searchQuery(search: string): string {
  return search.trim().toLowerCase();
}

/**
 * The groups and tasks the list shows for a status chip and a search query
 * (already trimmed and lower-cased). A query matching a project's name keeps
 * all of its tasks that pass the chip; otherwise a task's title or key must
 * contain it. Groups left without tasks are dropped.
 */
export function visibleGroups(groups: readonly TaskGroup[], filterId: string, query: string): VisibleGroup[] {
  const groupRowKey = uniqueKeys();
  const visible: VisibleGroup[] = [];
  for (const group of groups) {
    const nameMatches = query !== "" && group.project_name.toLowerCase().includes(query);
    const taskRowKey = uniqueKeys();
    const tasks: VisibleTask[] = [];
    for (const task of group.tasks) {
      if (!matchesFilter(task, filterId)) continue;
      const queryMatches =
        query === "" || nameMatches || task.title.toLowerCase().includes(query) || task.key.toLowerCase().includes(query);
      if (queryMatches) tasks.push({ task, rowKey: taskRowKey(task.id) });
    }
    if (tasks.length === 0) continue;
    const key = groupKey(group);
    visible.push({ group, key, rowKey: groupRowKey(key), tasks });
  }
  return visible;
}

export function countTasks(groups: readonly VisibleGroup[]): number {
  return groups.reduce((sum, group) => sum + group.tasks.length, 0);
}

/** A task's tooltip: its status, priority and description, one per line. */
export function taskTooltip(task: TaskView): string {
  const lines = [`Status: ${statusLabel(task.status)}`];
  if (task.priority) lines.push(`Priority: ${task.priority}`);
  if (task.description) lines.push(task.description);
  return lines.join("\n");
}

/** How the comment form names a task: "KEY - Title", the title alone without a key. */
export function taskLabel(task: TaskView | undefined): string {
  if (!task) return "Current task";
  return task.key === "" ? task.title : `${task.key} - ${task.title}`;
}
