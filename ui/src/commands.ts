import { invoke } from "./bridge";
import type { AppStatus, LoginOutcome, Notice, TaskList, UpdateInfo } from "./types";

// One operation per native command. Argument objects are written exactly as
// the native router reads them: camel-case keys where it expects them, and
// an optional value the caller leaves out is sent as null, never omitted.
// Nothing here retries, times out or caches: each view decides what to show.

/**
 * Every native command the page invokes, with the keys of its argument
 * object in the order they are sent. An operation below can send only these
 * keys, all of them, so the table is what goes over the seam.
 */
export const COMMANDS = {
  app_status: [],
  login: ["request"],
  microsoft_login: ["workspace", "selectionCode", "exchangeSecret"],
  logout: [],
  list_tasks: [],
  start_task: ["taskId", "comment"],
  stop_task: ["comment"],
  quit_app: ["comment"],
  exit_app: [],
  restart_app: [],
  default_notes: ["taskIds"],
  set_default_note: ["taskId", "note"],
  set_reminder: ["minutes"],
  set_autostart: ["enabled"],
  open_task: ["taskId"],
  flush_now: [],
  popup_state: [],
  popup_action: ["action"],
  request_screen_recording: [],
  check_update: [],
  install_update: [],
  resume_tracking: [],
  hide_main: [],
} as const satisfies Record<string, readonly string[]>;

export type CommandName = keyof typeof COMMANDS;

/** The argument object of `N`: exactly the keys of its entry in the table. */
export type CommandArgs<N extends CommandName> = (typeof COMMANDS)[N] extends readonly []
  ? Record<string, never>
  : { [K in (typeof COMMANDS)[N][number]]: unknown };

/** A command's name with its argument object, checked against each other. */
type Invocation = { [N in CommandName]: [name: N, args: CommandArgs<N>] }[CommandName];

/** Invokes a command of the table, its arguments laid out in the table's order. */
function call<T>(...[name, args]: Invocation): Promise<T> {
  const values = args as Record<string, unknown>;
  const ordered: Record<string, unknown> = {};
  for (const key of COMMANDS[name] as readonly string[]) ordered[key] = values[key];
  return invoke<T>(name, ordered);
}

export type PopupAction = "later" | "resume";

export const appCommands = {
  status: () => call<AppStatus>("app_status", {}),

  login: (email: string, password: string, workspace?: string | null) =>
    call<LoginOutcome>("login", {
      request: { workspace: workspace ?? null, email, password },
    }),

  microsoftLogin: (workspace?: string | null, selectionCode?: string | null, exchangeSecret?: string | null) =>
    call<LoginOutcome>("microsoft_login", {
      workspace: workspace ?? null,
      selectionCode: selectionCode ?? null,
      exchangeSecret: exchangeSecret ?? null,
    }),

  logout: () => call<null>("logout", {}),

  listTasks: () => call<TaskList>("list_tasks", {}),

  startTask: (taskId: string, comment?: string | null) => call<null>("start_task", { taskId, comment: comment ?? null }),

  stopTask: (comment?: string | null) => call<null>("stop_task", { comment: comment ?? null }),

  quit: (comment?: string | null) => call<null>("quit_app", { comment: comment ?? null }),

  exit: () => call<null>("exit_app", {}),

  restart: () => call<null>("restart_app", {}),

  defaultNotes: (taskIds: string[]) => call<Record<string, string>>("default_notes", { taskIds }),

  setDefaultNote: (taskId: string, note: string) => call<null>("set_default_note", { taskId, note }),

  setReminder: (minutes?: number | null) => call<null>("set_reminder", { minutes: minutes ?? null }),

  setAutostart: (enabled: boolean) => call<null>("set_autostart", { enabled }),

  openTask: (taskId: string) => call<null>("open_task", { taskId }),

  flushNow: () => call<number>("flush_now", {}),

  popupState: () => call<Notice | null>("popup_state", {}),

  popupAction: (action: PopupAction) => call<null>("popup_action", { action }),

  requestScreenRecording: () => call<boolean>("request_screen_recording", {}),

  checkUpdate: () => call<UpdateInfo | null>("check_update", {}),

  installUpdate: () => call<null>("install_update", {}),

  resumeTracking: () => call<null>("resume_tracking", {}),

  hideMain: () => call<null>("hide_main", {}),
};

export type AppCommands = typeof appCommands;
