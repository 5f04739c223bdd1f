import { invoke } from "./bridge";
import type { AppStatus, LoginOutcome, Notice, TaskList, UpdateInfo } from "./types";

// One operation per native command. Argument objects are written exactly as
// the native router reads them: camel-case keys where it expects them, and
// an optional value the caller leaves out is sent as null, never omitted.
// Nothing here retries, times out or caches: each view decides what to show.

export type PopupAction = "later" | "resume";

export const appCommands = {
  status: () => invoke<AppStatus>("app_status", {}),

  login: (email: string, password: string, workspace?: string | null) =>
    invoke<LoginOutcome>("login", {
      request: { workspace: workspace ?? null, email, password },
    }),

  microsoftLogin: (workspace?: string | null, selectionCode?: string | null, exchangeSecret?: string | null) =>
    invoke<LoginOutcome>("microsoft_login", {
      workspace: workspace ?? null,
      selectionCode: selectionCode ?? null,
      exchangeSecret: exchangeSecret ?? null,
    }),

  logout: () => invoke<null>("logout", {}),

  listTasks: () => invoke<TaskList>("list_tasks", {}),

  startTask: (taskId: string, comment?: string | null) =>
    invoke<null>("start_task", { taskId, comment: comment ?? null }),

  stopTask: (comment?: string | null) => invoke<null>("stop_task", { comment: comment ?? null }),

  quit: (comment?: string | null) => invoke<null>("quit_app", { comment: comment ?? null }),

  exit: () => invoke<null>("exit_app", {}),

  restart: () => invoke<null>("restart_app", {}),

  defaultNotes: (taskIds: string[]) => invoke<Record<string, string>>("default_notes", { taskIds }),

  setDefaultNote: (taskId: string, note: string) => invoke<null>("set_default_note", { taskId, note }),

  setReminder: (minutes?: number | null) => invoke<null>("set_reminder", { minutes: minutes ?? null }),

  setAutostart: (enabled: boolean) => invoke<null>("set_autostart", { enabled }),

  openTask: (taskId: string) => invoke<null>("open_task", { taskId }),

  flushNow: () => invoke<number>("flush_now", {}),

  popupState: () => invoke<Notice | null>("popup_state", {}),

  popupAction: (action: PopupAction) => invoke<null>("popup_action", { action }),

  requestScreenRecording: () => invoke<boolean>("request_screen_recording", {}),

  checkUpdate: () => invoke<UpdateInfo | null>("check_update", {}),

  installUpdate: () => invoke<null>("install_update", {}),

  resumeTracking: () => invoke<null>("resume_tracking", {}),

  hideMain: () => invoke<null>("hide_main", {}),
};

export type AppCommands = typeof appCommands;
