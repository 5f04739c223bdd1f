import type { AppStatus } from "../types";

/** A whole "app_status" answer, signed out, with the default policy. */
export function makeStatus(overrides: Partial<AppStatus> = {}): AppStatus {
  return {
    version: "0.1.1",
    os: "linux",
    logged_in: false,
    email: null,
    workspace: null,
    tenant_name: null,
    tracking: false,
    task_id: null,
    session_secs: 0,
    today_secs: 0,
    comment_required: false,
    reminder_minutes: 10,
    autostart: false,
    screen_recording: true,
    input_running: true,
    pending_uploads: 0,
    dead_letters: 0,
    offline: false,
    screenshot_interval_sec: 600,
    idle_threshold_sec: 300,
    work_mode: "task_based",
    tasks_enabled: true,
    tracking_mode: "task_required",
    allow_user_pause: true,
    paused: false,
    redirected_to: null,
    ...overrides,
  };
}
