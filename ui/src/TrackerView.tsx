import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { CommentForm } from "./CommentForm";
import { appCommands } from "./commands";
import { BrandMark } from "./components/BrandMark";
import { ChevronDownIcon, ChevronRightIcon, RefreshIcon, SettingsIcon, StopIcon } from "./components/icons";
import { DefaultNoteDialog } from "./DefaultNoteDialog";
import { onEvent } from "./events";
import { SettingsDialog } from "./SettingsDialog";
import { dayKey, errorText, formatDuration, isCommentRequired, SESSION_EXPIRED, STALL_MS } from "./shared";
import { TaskListPanel, type TaskActions } from "./TaskListPanel";
import {
  buildTaskIndex,
  countTasks,
  readNotes,
  readTaskList,
  searchQuery,
  taskIds,
  taskLabel,
  visibleGroups,
} from "./tasks";
import type { AppStatus, TaskGroup, TaskView, TickPayload, UpdateInfo } from "./types";

export interface TrackerViewProps {
  /** The latest status; replaced on every refresh. */
  status: AppStatus;
  /** Loads the status again; settles once the answer (or failure) is in. */
  refreshStatus: () => Promise<void>;
  /** Ends the signed-in view; the message, if any, is shown on the sign-in form. */
  onSignedOut: (message?: string | null) => void;
}

/** How often the page looks for a tick that is overdue. */
export const STALL_CHECK_MS = 5_000;

/** The action that waits for a comment before the agent lets it through. */
type Pending = { kind: "stop" } | { kind: "switch"; taskId: string } | { kind: "quit" };

const CONFIRM_LABELS: Record<Pending["kind"], string> = {
  stop: "Save & stop",
  switch: "Save & switch",
  quit: "Save & quit",
};

export function disclosureKey(status: Pick<AppStatus, "workspace" | "email">): string {
  return `always-on-disclosure:${status.workspace ?? status.email ?? "local"}`;
}

// Local storage can be switched off or full; the banner then simply shows again.
function disclosureSeen(key: string): boolean {
  try {
    return window.localStorage.getItem(key) === "seen";
  } catch {
    return false;
  }
}

function markDisclosureSeen(key: string): void {
  try {
    window.localStorage.setItem(key, "seen");
  } catch {
    // Not kept: shown again next time, which is the safe side.
  }
}

function tickFromStatus(status: AppStatus): TickPayload {
  const { tracking, task_id, session_secs, today_secs, comment_required } = status;
  return { tracking, task_id, session_secs, today_secs, comment_required };
}

/** A function whose identity never changes and that always runs the latest `fn`. */
function useStableCallback<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  const ref = useRef(fn);
  useLayoutEffect(() => {
    ref.current = fn;
  });
  return useCallback((...args: A) => ref.current(...args), []);
}

/**
 * The working screen of a signed-in user: who is signed in, the tracking
 * state, banners that need attention and the task catalogue. The tick fields
 * come from the status once, when the view first shows, and afterwards only
 * from "tracker://tick".
 */
export function TrackerView({ status, refreshStatus, onSignedOut }: TrackerViewProps) {
  const [tick, setTick] = useState<TickPayload>(() => tickFromStatus(status));
  const [groups, setGroups] = useState<TaskGroup[]>([]);
  const [fromCache, setFromCache] = useState(false);
  const [loading, setLoading] = useState(false);
  const [notes, setNotes] = useState<Record<string, string>>({});
  const [filter, setFilter] = useState("all");
  const [search, setSearch] = useState("");
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({});
  const [noteTask, setNoteTask] = useState<TaskView | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [notResponding, setNotResponding] = useState(false);
  const [tasksOpen, setTasksOpen] = useState(false);

  const alwaysOn = status.tracking_mode === "always_on";
  const tasksEnabled = status.tasks_enabled;
  const discloseKey = disclosureKey(status);
  const [disclosureShown, setDisclosureShown] = useState(() => alwaysOn && !disclosureSeen(discloseKey));

  // Not drawn, so kept outside the render state.
  const lastTick = useRef(Date.now());
  const loadedDay = useRef(dayKey());
  // Only the newest task-list load may store what it gets: an older answer
  // that arrives late would otherwise replace a newer list.
  const loadSeq = useRef(0);

  const taskIndex = useMemo(() => buildTaskIndex(groups), [groups]);
  const query = searchQuery(search);
  const visible = useMemo(() => visibleGroups(groups, filter, query), [groups, filter, query]);
  const visibleCount = useMemo(() => countTasks(visible), [visible]);
  const currentTask = tick.task_id !== null ? taskIndex.get(tick.task_id) : undefined;
  const runningId = tick.tracking ? tick.task_id : null;

  const refresh = useStableCallback(() => refreshStatus());
  const signOut = useStableCallback((message: string | null) => onSignedOut(message));

  const loadTasks = useStableCallback(async () => {
    const seq = ++loadSeq.current;
    setLoading(true);
    try {
      const list = readTaskList(await appCommands.listTasks());
      if (seq !== loadSeq.current) return;
      setGroups(list.groups);
      setFromCache(list.from_cache);
      loadedDay.current = dayKey();
      const loadedNotes = readNotes(await appCommands.defaultNotes(taskIds(list.groups)));
      if (seq !== loadSeq.current) return;
      setNotes(loadedNotes);
      setError(null);
    } catch (failure) {
      if (seq === loadSeq.current) setError(errorText(failure));
    } finally {
      if (seq === loadSeq.current) setLoading(false);
    }
  });

  // The comment protocol: a "comment_required" refusal keeps the action
  // pending and opens the form; any other failure goes to the caller.
  const stop = useStableCallback(async (comment: string | null) => {
    try {
      await appCommands.stopTask(comment);
    } catch (failure) {
      if (!isCommentRequired(failure)) throw failure;
      setPending({ kind: "stop" });
      return;
    }
    setPending(null);
    await refresh();
  });

  const start = useStableCallback(async (taskId: string, comment: string | null) => {
    try {
      await appCommands.startTask(taskId, comment);
    } catch (failure) {
      if (!isCommentRequired(failure)) throw failure;
      setPending({ kind: "switch", taskId });
      return;
    }
    setPending(null);
    await refresh();
  });

  const quit = useStableCallback(async (comment: string | null) => {
    try {
      await appCommands.quit(comment);
    } catch (failure) {
      if (!isCommentRequired(failure)) throw failure;
      setPending({ kind: "quit" });
    }
  });

  const guarded = useStableCallback(async (action: () => Promise<unknown>) => {
    setError(null);
    try {
      await action();
    } catch (failure) {
      setError(errorText(failure));
    }
  });

  const tickRef = useRef(tick);
  tickRef.current = tick;

  const taskActions = useMemo<TaskActions>(
    () => ({
      toggle: (task) => {
        const now = tickRef.current;
        void guarded(() => (now.tracking && now.task_id === task.id ? stop(null) : start(task.id, null)));
      },
      editNote: (task) => setNoteTask(task),
      openTask: (taskId) => void guarded(() => appCommands.openTask(taskId)),
      flipGroup: (key, shownCollapsed) => setCollapsed((prev) => ({ ...prev, [key]: !shownCollapsed })),
    }),
    [guarded, start, stop],
  );

  const closeWindow = useStableCallback(() =>
    guarded(async () => {
      // The mode of this moment decides, not the one last drawn.
      const now = await appCommands.status();
      if (now.tracking_mode === "always_on") await appCommands.hideMain();
      else await quit(null);
    }),
  );

  const onFocus = useStableCallback(() => {
    lastTick.current = Date.now();
    if (status.tasks_enabled && dayKey() !== loadedDay.current) void loadTasks();
    void refresh();
  });

  // Subscribed in the commit that shows the view, as MainRoot gives up the
  // close events in that same commit: nothing arrives unheard in between.
  useLayoutEffect(() => {
    const unlisten = [
      onEvent("tracker://tick", (next) => {
        if (next) setTick(next);
        lastTick.current = Date.now();
        setNotResponding(false);
      }),
      onEvent("tracker://stalled", () => setNotResponding(true)),
      onEvent("tracker://resumed", () => setNotResponding(false)),
      onEvent("tracker://stopped", () => void refresh()),
      onEvent("app://close-requested", () => void guarded(() => quit(null))),
      onEvent("app://window-close", () => void closeWindow()),
      onEvent("policy://changed", () => void refresh()),
      onEvent("tray://stop", () => void guarded(() => stop(null))),
      onEvent("auth://lost", () => signOut(SESSION_EXPIRED)),
      onEvent("update://available", (next) => {
        if (next) setUpdate(next);
      }),
      onEvent("outbox://changed", () => void refresh()),
    ];
    const focus = () => onFocus();
    window.addEventListener("focus", focus);
    const check = window.setInterval(() => {
      if (Date.now() - lastTick.current > STALL_MS) setNotResponding(true);
    }, STALL_CHECK_MS);
    return () => {
      unlisten.forEach((end) => end());
      window.removeEventListener("focus", focus);
      window.clearInterval(check);
      // Whatever is still on its way belongs to a view that is gone.
      loadSeq.current += 1;
    };
    // Handlers read the latest props through stable callbacks and refs.
  }, [closeWindow, guarded, onFocus, quit, refresh, signOut, stop]);

  // The catalogue follows the policy's switch: loaded when on (also when the
  // view first shows), emptied when off.
  useEffect(() => {
    if (tasksEnabled) {
      void loadTasks();
      return;
    }
    loadSeq.current += 1;
    setGroups([]);
    setNotes({});
    setTasksOpen(false);
    setError(null);
    setLoading(false);
  }, [tasksEnabled, loadTasks]);

  useEffect(() => {
    if (alwaysOn && !disclosureSeen(discloseKey)) setDisclosureShown(true);
  }, [alwaysOn, discloseKey]);

  const setNote = useCallback((taskId: string, note: string) => {
    setNotes((prev) => {
      if (note !== "") return { ...prev, [taskId]: note };
      if (!Object.hasOwn(prev, taskId)) return prev;
      const next = { ...prev };
      delete next[taskId];
      return next;
    });
  }, []);

  const confirmComment = async (comment: string) => {
    if (pending === null) return;
    if (pending.kind === "stop") await stop(comment);
    else if (pending.kind === "switch") await start(pending.taskId, comment);
    else await quit(comment);
  };

  const logout = async () => {
    await appCommands.logout();
    setSettingsOpen(false);
    onSignedOut(null);
  };

  const stopButton = () => void guarded(() => stop(null));
  const responding = !notResponding;
  const showList = tasksEnabled && (!alwaysOn || tasksOpen);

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
            title="Settings"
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
            loading={loading}
            onStop={stopButton}
            onRefresh={() => void loadTasks()}
          />
        )}
      </header>

      {pending !== null && (
        <CommentForm
          taskLabel={taskLabel(currentTask)}
          taskId={tick.task_id}
          defaultNote={(tick.task_id !== null && Object.hasOwn(notes, tick.task_id) && notes[tick.task_id]) || ""}
          confirmLabel={CONFIRM_LABELS[pending.kind]}
          onCancel={() => setPending(null)}
          onConfirm={confirmComment}
          onDefaultSaved={setNote}
        />
      )}

      {status.os === "macos" && !status.screen_recording && (
        <div className="banner warn">
          <span>
            Screen Recording is off: screenshots and window titles cannot be captured. Turn it on, then restart
            Tallyweave.
          </span>
          <button
            type="button"
            onClick={() => {
              appCommands
                .requestScreenRecording()
                .then(refresh)
                .catch(() => {});
            }}
          >
            Allow
          </button>
        </div>
      )}
      {disclosureShown && (
        <div className="banner info">
          <span>
            Your organization records work time automatically while you are signed in. Depending on its settings this
            includes apps and website domains used, activity level, idle and locked time, and screenshots.
          </span>
          <button
            type="button"
            onClick={() => {
              markDisclosureSeen(discloseKey);
              setDisclosureShown(false);
            }}
          >
            Got it
          </button>
        </div>
      )}
      {!status.input_running && status.os === "linux" && (
        <div className="banner warn">
          <span>
            Keyboard and mouse activity cannot be read. Run <code>sudo usermod -aG input $USER</code>, then log out and
            back in.
          </span>
        </div>
      )}
      {notResponding && (
        <div className="banner error" role="alert">
          <span>Tallyweave stopped responding, so time is not being recorded.</span>
          <button type="button" className="primary" onClick={() => void guarded(() => appCommands.restart())}>
            Restart
          </button>
        </div>
      )}
      {update !== null && (
        <div className="banner info">
          <span>Version {update.version} is available.</span>
          {tick.tracking && !alwaysOn ? (
            <button type="button" disabled>
              Stop tracking to update
            </button>
          ) : (
            <button type="button" onClick={() => void guarded(() => appCommands.installUpdate())}>
              Install
            </button>
          )}
        </div>
      )}
      {error !== null && (
        <div className={fromCache ? "banner info" : "banner error"} role="alert">
          <span>{error}</span>
        </div>
      )}

      {alwaysOn && tasksEnabled && (
        <button
          type="button"
          className="tasks-toggle"
          aria-expanded={tasksOpen}
          onClick={() => setTasksOpen((open) => !open)}
        >
          {tasksOpen ? <ChevronDownIcon /> : <ChevronRightIcon />}
          <span>Log time to a task</span>{" "}
          <span className="muted small">(optional)</span>
        </button>
      )}
      {showList && (
        <TaskListPanel
          groups={visible}
          count={visibleCount}
          loadingFirst={loading && groups.length === 0}
          loading={loading}
          filter={filter}
          search={search}
          collapsed={collapsed}
          runningId={runningId}
          notes={notes}
          taskRequired={!alwaysOn}
          setFilter={setFilter}
          setSearch={setSearch}
          actions={taskActions}
        />
      )}

      <footer className="footer muted small">Version {status.version}</footer>

      {noteTask !== null && (
        <DefaultNoteDialog
          taskKey={noteTask.key}
          taskId={noteTask.id}
          current={(Object.hasOwn(notes, noteTask.id) && notes[noteTask.id]) || ""}
          onClose={() => setNoteTask(null)}
          onSaved={(note) => {
            setNote(noteTask.id, note);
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

interface TaskRequiredCardProps {
  tick: TickPayload;
  tasksEnabled: boolean;
  responding: boolean;
  currentTask: TaskView | undefined;
  loading: boolean;
  onStop: () => void;
  onRefresh: () => void;
}

function TaskRequiredCard({ tick, tasksEnabled, responding, currentTask, loading, onStop, onRefresh }: TaskRequiredCardProps) {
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
          <button type="button" className="icon stop" title={stopLabel} aria-label={stopLabel} onClick={onStop}>
            <StopIcon />
          </button>
        ) : (
          <button
            type="button"
            className="icon"
            title="Refresh tasks"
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

function AlwaysOnCard({ tick, status, responding, currentTask, onStop, onResume }: AlwaysOnCardProps) {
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
