import { RefreshIcon, StopIcon } from "../components/icons";
import { formatDuration } from "../shared";
import type { AppStatus, TaskView, TickPayload } from "../types";

// The card at the head of the tracker view: the session's timer in
// task-required mode, the automatic state in always-on mode.

interface TaskRequiredCardProps {
  tick: TickPayload;
  tasksEnabled: boolean;
  responding: boolean;
  currentTask: TaskView | undefined;
  loading: boolean;
  onStop: () => void;
  onRefresh: () => void;
}

export function TaskRequiredCard({ tick, tasksEnabled, responding, currentTask, loading, onStop, onRefresh }: TaskRequiredCardProps) {
  const stopLabel = tasksEnabled ? "Stop tracking" : "Pause tracking";
  return (
    <div className="timer-card">
      <div className="current">
        {currentTask ? (
          <>
            <span className="key">{currentTask.key === "" ? "None" : currentTask.key}</span>
            <span className="truncate">{currentTask.title}</span>
          </>
        ) : tick.tracking ? (
          <span>Tracking</span>
        ) : (
          <span className="muted">Select a task to start work</span>
        )}
      </div>
      <div className="timer-actions">
        <div className={tick.tracking ? "timer running" : "timer"}>{formatDuration(tick.session_secs)}</div>
        {tick.tracking ? (
          <button type="button" className="icon stop" data-tooltip={stopLabel} aria-label={stopLabel} onClick={onStop}>
            <StopIcon />
          </button>
        ) : (
          <button
            type="button"
            className="icon"
            data-tooltip="Refresh tasks"
            aria-label="Refresh tasks"
            disabled={loading}
            onClick={onRefresh}
          >
            <RefreshIcon />
          </button>
        )}
      </div>
      <div className="header-bottom small">
        <span className={tick.tracking && responding ? "status-dot running" : "status-dot"}>
          {!responding ? "Not responding" : tick.tracking ? "Tracking" : "Ready"}
        </span>
        <span>
          Today <strong>{formatDuration(tick.today_secs)}</strong>
        </span>
      </div>
    </div>
  );
}

interface AlwaysOnCardProps {
  tick: TickPayload;
  status: AppStatus;
  responding: boolean;
  currentTask: TaskView | undefined;
  onStop: () => void;
  onResume: () => void;
}

export function AlwaysOnCard({ tick, status, responding, currentTask, onStop, onResume }: AlwaysOnCardProps) {
  const state = !responding
    ? "Not responding"
    : tick.tracking
      ? "Tracking automatically"
      : status.paused
        ? "Paused"
        : "Starting...";
  const attached = currentTask !== undefined || tick.task_id !== null;
  const explanation = tick.tracking
    ? attached
      ? "Time is logged to the task below"
      : "Active · no task needed"
    : status.paused
      ? "Nothing is recorded until you resume"
      : "Tracking starts on its own in a moment";
  return (
    <div className="timer-card auto">
      <div className="auto-row">
        <div className="auto-state">
          <span className={tick.tracking && responding ? "status-dot running" : "status-dot"}>{state}</span>
          <span className="muted small">{explanation}</span>
        </div>
        <div className="auto-today">
          <span className="muted small">Today</span>
          <strong>{formatDuration(tick.today_secs)}</strong>
        </div>
      </div>
      {status.tasks_enabled && tick.tracking && tick.task_id !== null && (
        <div className="auto-task">
          <span className="muted small">Working on</span>
          {currentTask && currentTask.key !== "" && <span className="key">{currentTask.key}</span>}
          <span className="truncate grow">{currentTask ? currentTask.title : "Selected task"}</span>
          <button type="button" onClick={onStop}>
            Stop task
          </button>
        </div>
      )}
      {tick.tracking && tick.task_id === null && status.allow_user_pause && (
        <div className="auto-actions">
          <button type="button" onClick={onStop}>
            Pause tracking
          </button>
        </div>
      )}
      {!tick.tracking && status.paused && (
        <div className="auto-actions">
          <button type="button" className="primary" onClick={onResume}>
            Resume tracking
          </button>
        </div>
      )}
    </div>
  );
}
