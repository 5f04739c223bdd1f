// Shapes of the native side's answers and event payloads, as the page reads
// them. Field names are the wire names.

/** The answer of "app_status". */
export interface AppStatus {
  version: string;
  os: string;
  logged_in: boolean;
  email: string | null;
  workspace: string | null;
  tenant_name: string | null;
  tracking: boolean;
  task_id: string | null;
  session_secs: number;
  today_secs: number;
  comment_required: boolean;
  reminder_minutes: number | null;
  autostart: boolean;
  screen_recording: boolean;
  input_running: boolean;
  pending_uploads: number;
  dead_letters: number;
  offline: boolean;
  screenshot_interval_sec: number;
  idle_threshold_sec: number;
  work_mode: string;
  tasks_enabled: boolean;
  tracking_mode: string;
  allow_user_pause: boolean;
  paused: boolean;
  /**
   * Where the service last pointed the agent (a 3xx answer) instead of
   * answering at the configured address, without user information, query or
   * fragment; null while it has not, and again once a request to the
   * configured address succeeds. What waits to upload stays queued meanwhile.
   */
  redirected_to: string | null;
}

/** One workspace an account may open. */
export interface WorkspaceChoice {
  tenant_id: string;
  tenant_slug: string;
  tenant_name: string;
}

/** The answer of "login" and "microsoft_login". */
export type LoginOutcome =
  | { status: "signed_in" }
  | { status: "choose_workspace"; workspaces: WorkspaceChoice[] }
  | {
      status: "choose_microsoft_workspace";
      workspaces: WorkspaceChoice[];
      selection_code: string;
      exchange_secret: string;
    };

export type NoticeKind = "idle" | "irregularity" | "reminder";

/** A message for the popup window. */
export interface Notice {
  kind: NoticeKind;
  title: string;
  body: string;
}

/** One task as "list_tasks" delivers it. */
export interface TaskView {
  id: string;
  key: string;
  title: string;
  status: string;
  priority: string | null;
  description: string | null;
}

/** The tasks of one project. */
export interface TaskGroup {
  project_id: string | null;
  project_name: string;
  project_code: string;
  tasks: TaskView[];
}

/** The answer of "list_tasks". */
export interface TaskList {
  groups: TaskGroup[];
  from_cache: boolean;
  error: string | null;
}

/** The payload of "tracker://tick". */
export interface TickPayload {
  tracking: boolean;
  task_id: string | null;
  session_secs: number;
  today_secs: number;
  comment_required: boolean;
}

/** An available update: the answer of "check_update", the payload of "update://available". */
export interface UpdateInfo {
  version: string;
  notes: string | null;
}
