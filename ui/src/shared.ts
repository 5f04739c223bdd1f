import type { TaskView } from "./types";

/**
 * The one machine-readable failure: start_task, stop_task and quit_app fail
 * with exactly this text when the session needs a closing comment.
 */
export const COMMENT_REQUIRED = "comment_required";

/** What the sign-in form says after the agent lost the sign-in. */
export const SESSION_EXPIRED = "Your session has expired. Please sign in again.";

/** How long without a tick before the tracker view says the agent stopped responding. */
export const STALL_MS = 15_000;

/** Turns a command's failure value into the text the page shows, unchanged. */
export function errorText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  if (typeof value === "object" && value !== null) {
    const message = (value as { message?: unknown }).message;
    if (typeof message === "string") return message;
    try {
      const json = JSON.stringify(value);
      if (json !== undefined) return json;
    } catch {
      // Cyclic or otherwise unwritable: fall through to the plain form.
    }
  }
  return String(value);
}

/** True only for the exact text "comment_required": case and spaces count. */
export function isCommentRequired(failure: unknown): boolean {
  return errorText(failure) === COMMENT_REQUIRED;
}

function twoDigits(n: number): string {
  return String(n).padStart(2, "0");
}

/** Seconds as HH:MM:SS, each field at least two digits; hours are never capped. */
export function formatDuration(seconds: number): string {
  const total = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const secs = total % 60;
  return `${twoDigits(hours)}:${twoDigits(minutes)}:${twoDigits(secs)}`;
}

/** Labels of the task statuses the page knows. */
export const STATUS_LABELS: Readonly<Record<string, string>> = Object.freeze({
  todo: "To do",
  in_progress: "In progress",
  done: "Done",
  cancelled: "Cancelled",
});

/** A status's label, or the status as it comes when the page does not know it. */
export function statusLabel(status: string): string {
  return Object.hasOwn(STATUS_LABELS, status) ? STATUS_LABELS[status]! : status;
}

export interface TaskFilter {
  id: string;
  label: string;
}

/** The filter chips of the task list, in display order. There is no chip for "cancelled". */
export const TASK_FILTERS: readonly TaskFilter[] = Object.freeze([
  { id: "all", label: "All" },
  { id: "todo", label: "To do" },
  { id: "in_progress", label: "In progress" },
  { id: "done", label: "Done" },
]);

export function matchesFilter(task: Pick<TaskView, "status">, filterId: string): boolean {
  return filterId === "all" || task.status === filterId;
}

/**
 * Today's local date as the web view writes it short ("Sat Dec 13 2025").
 * Only compared with itself, to notice that the day changed.
 */
export function dayKey(now: Date = new Date()): string {
  return now.toDateString();
}
