import { useEffect, useMemo, useRef, useState } from "react";
import { CommentForm } from "./CommentForm";
import { appCommands } from "./commands";
import { BrandMark } from "./components/BrandMark";
import { SettingsIcon } from "./components/icons";
import { DefaultNoteDialog } from "./DefaultNoteDialog";
import { useErrorLine, useSaveFailure } from "./saveFailure";
import { SettingsDialog } from "./SettingsDialog";
import { errorText, SESSION_EXPIRED } from "./shared";
import { taskLabel } from "./tasks";
import { Banners } from "./tracker/Banners";
import { SaveFailedBanner } from "./tracker/SaveFailedBanner";
import { TaskSection, type TaskSectionProps } from "./tracker/TaskSection";
import { AlwaysOnCard, TaskRequiredCard } from "./tracker/TimerCards";
import { CONFIRM_LABELS, useSessionCommands } from "./tracker/useSessionCommands";
import { useStableCallback } from "./tracker/useStableCallback";
import { useTaskCatalogue } from "./tracker/useTaskCatalogue";
import { useTrackerEvents } from "./tracker/useTrackerEvents";
import type { AppStatus, TaskView, TickPayload } from "./types";

/**
 * How often Settings asks for a fresh status while open. What waits to upload
 * changes with no event to say so: records are made every few seconds while
 * tracking, also when the disk is full and they wait in memory.
 */
export const SETTINGS_REFRESH_MS = 5_000;

export interface TrackerViewProps {
  /** The latest status; replaced on every refresh. */
  status: AppStatus;
  /** Loads the status again; settles once the answer (or failure) is in. */
  refreshStatus: () => Promise<void>;
  /** Ends the signed-in view; the message, if any, is shown on the sign-in form. */
  onSignedOut: (message?: string | null) => void;
}

function tickFromStatus(status: AppStatus): TickPayload {
  const { tracking, task_id, session_secs, today_secs, comment_required } = status;
  return { tracking, task_id, session_secs, today_secs, comment_required };
}

/**
 * The working screen of a signed-in user: who is signed in, the tracking
 * state, banners that need attention and the task catalogue. The tick fields
 * come from the status once, when the view first shows, and afterwards only
 * from "tracker://tick".
 */
export function TrackerView({ status, refreshStatus, onSignedOut }: TrackerViewProps) {
  // A quit put off until tracked time is saved lands here too.
  const [error, setError] = useErrorLine(useSaveFailure());
  const [noteTask, setNoteTask] = useState<TaskView | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);

  const alwaysOn = status.tracking_mode === "always_on";
  const tasksEnabled = status.tasks_enabled;

  const refresh = useStableCallback(() => refreshStatus());
  const catalogue = useTaskCatalogue(tasksEnabled, setError);
  const session = useSessionCommands(refresh);

  const guarded = useStableCallback(async (action: () => Promise<unknown>) => {
    setError(null);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    }
  });

  const { tick, notResponding, update } = useTrackerEvents(() => tickFromStatus(status), {
    refresh: () => void refresh(),
    focused: () => {
      catalogue.reloadIfNewDay();
      void refresh();
    },
    stop: () => void guarded(() => session.stop(null)),
    quit: () => void guarded(() => session.quit(null)),
    closeWindow: () =>
      void guarded(async () => {
        // The mode of this moment decides, not the one last drawn.
        const now = await appCommands.status();
        if (now.tracking_mode === "always_on") await appCommands.hideMain();
        else await session.quit(null);
      }),
    signedOut: () => onSignedOut(SESSION_EXPIRED),
  });

  const currentTask = tick.task_id !== null ? catalogue.taskIndex.get(tick.task_id) : undefined;

  const tickRef = useRef(tick);
  tickRef.current = tick;
  const { start, stop } = session;
  const taskActions = useMemo<TaskSectionProps["actions"]>(
    () => ({
      toggle: (task) => {
        const now = tickRef.current;
        void guarded(() => (now.tracking && now.task_id === task.id ? stop(null) : start(task.id, null)));
      },
      editNote: (task) => setNoteTask(task),
      openTask: (taskId) => void guarded(() => appCommands.openTask(taskId)),
    }),
    [guarded, start, stop],
  );

  // Settings shows what waits to upload as of its opening, then follows it.
  useEffect(() => {
    if (!settingsOpen) return;
    void refresh();
    const timer = window.setInterval(() => void refresh(), SETTINGS_REFRESH_MS);
    return () => window.clearInterval(timer);
  }, [settingsOpen, refresh]);

  const logout = async () => {
    await appCommands.logout();
    setSettingsOpen(false);
    onSignedOut(null);
  };

  const stopButton = () => void guarded(() => stop(null));
  const responding = !notResponding;
  const noteOf = (taskId: string | null) =>
    (taskId !== null && Object.hasOwn(catalogue.notes, taskId) && catalogue.notes[taskId]) || "";

  return (
    <div className="tracker">
      <header className="header">
        <div className="header-top">
          <BrandMark small />
          <strong>Tallyweave</strong>
          <span className="muted small grow truncate">{status.email ?? ""}</span>
          <button
            type="button"
            className="icon"
            data-tooltip="Settings"
            aria-label="Settings"
            onClick={() => setSettingsOpen(true)}
          >
            <SettingsIcon />
          </button>
        </div>
        {alwaysOn ? (
          <AlwaysOnCard
            tick={tick}
            status={status}
            responding={responding}
            currentTask={currentTask}
            onStop={stopButton}
            onResume={() => void guarded(() => appCommands.resumeTracking().then(refresh))}
          />
        ) : (
          <TaskRequiredCard
            tick={tick}
            tasksEnabled={tasksEnabled}
            responding={responding}
            currentTask={currentTask}
            loading={catalogue.loading}
            onStop={stopButton}
            onRefresh={() => void catalogue.load()}
          />
        )}
      </header>

      {session.pending !== null && (
        <CommentForm
          taskLabel={taskLabel(currentTask)}
          taskId={tick.task_id}
          defaultNote={noteOf(tick.task_id)}
          confirmLabel={CONFIRM_LABELS[session.pending.kind]}
          onCancel={session.cancel}
          onConfirm={session.confirm}
          onDefaultSaved={catalogue.setNote}
        />
      )}

      <SaveFailedBanner />
      <Banners
        status={status}
        notResponding={notResponding}
        update={update}
        updateWaits={tick.tracking && !alwaysOn}
        error={error}
        errorIsInfo={catalogue.fromCache}
        onAllowScreenRecording={() => {
          appCommands
            .requestScreenRecording()
            .then(refresh)
            .catch(() => {});
        }}
        onRestart={() => void guarded(() => appCommands.restart())}
        onInstall={() => void guarded(() => appCommands.installUpdate())}
      />

      <TaskSection
        groups={catalogue.groups}
        notes={catalogue.notes}
        loading={catalogue.loading}
        runningId={tick.tracking ? tick.task_id : null}
        tasksEnabled={tasksEnabled}
        alwaysOn={alwaysOn}
        actions={taskActions}
      />

      <footer className="footer muted small">Version {status.version}</footer>

      {noteTask !== null && (
        <DefaultNoteDialog
          taskKey={noteTask.key}
          taskId={noteTask.id}
          current={noteOf(noteTask.id)}
          onClose={() => setNoteTask(null)}
          onSaved={(note) => {
            catalogue.setNote(noteTask.id, note);
            setNoteTask(null);
          }}
        />
      )}
      {settingsOpen && (
        <SettingsDialog
          status={status}
          onClose={() => setSettingsOpen(false)}
          onChanged={() => void refresh()}
          onLogout={logout}
        />
      )}
    </div>
  );
}
