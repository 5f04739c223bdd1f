import { memo, useEffect, useState } from "react";
import { ChevronDownIcon, ChevronRightIcon, EditIcon, InfoIcon, PauseIcon, PlayIcon } from "./components/icons";
import { TASK_FILTERS } from "./shared";
import { taskTooltip, type VisibleGroup } from "./tasks";
import type { TaskView } from "./types";

// The task catalogue's toolbar and groups. Ticks arrive every second and
// change nothing here, so every part is memoised on props that ticks leave
// alone: a list of thousands of tasks is not walked again on each tick.

export interface TaskActions {
  /** Starts the task, or stops it when it is the running one. */
  toggle: (task: TaskView) => void;
  editNote: (task: TaskView) => void;
  openTask: (taskId: string) => void;
  flipGroup: (key: string, shownCollapsed: boolean) => void;
}

interface TaskRowProps {
  task: TaskView;
  running: boolean;
  note: string | undefined;
  noteButton: boolean;
  actions: TaskActions;
}

const TaskRow = memo(function TaskRow({ task, running, note, noteButton, actions }: TaskRowProps) {
  const startLabel = running ? "Stop" : "Start";
  return (
    <div className={running ? "task active" : "task"}>
      <button
        type="button"
        className="icon play"
        data-tooltip={startLabel}
        aria-label={startLabel}
        onClick={() => actions.toggle(task)}
      >
        {running ? <PauseIcon /> : <PlayIcon />}
      </button>
      <button type="button" className="task-text" data-tooltip={taskTooltip(task)} onClick={() => actions.toggle(task)}>
        {task.key !== "" && <span className="key">{task.key}</span>}
        {note !== undefined && (
          <span className="note-indicator" data-tooltip={note}>
            Note
          </span>
        )}
        <span className="truncate">{task.title}</span>
      </button>
      {noteButton && (
        <button
          type="button"
          className="icon"
          data-tooltip="Default note"
          aria-label="Default note"
          onClick={() => actions.editNote(task)}
        >
          <EditIcon />
        </button>
      )}
      <button
        type="button"
        className="icon"
        data-tooltip="View task detail"
        aria-label="View task detail"
        onClick={() => actions.openTask(task.id)}
      >
        <InfoIcon />
      </button>
    </div>
  );
});

/** Roughly a group's height: its head and one line per shown task. */
function groupHeightEstimate(rows: number): number {
  return 42 + rows * 45;
}

interface GroupProps {
  visible: VisibleGroup;
  collapsed: boolean;
  runningId: string | null;
  notes: Readonly<Record<string, string>>;
  noteButtons: boolean;
  actions: TaskActions;
}

const Group = memo(function Group({ visible, collapsed, runningId, notes, noteButtons, actions }: GroupProps) {
  return (
    <div className="group" style={{ containIntrinsicSize: `auto ${groupHeightEstimate(collapsed ? 0 : visible.tasks.length)}px` }}>
      <button
        type="button"
        className="group-head"
        aria-expanded={!collapsed}
        onClick={() => actions.flipGroup(visible.key, collapsed)}
      >
        {collapsed ? <ChevronRightIcon /> : <ChevronDownIcon />}
        <strong className="grow truncate">{visible.group.project_name}</strong>
        <span className="muted small">{visible.tasks.length}</span>
      </button>
      {!collapsed &&
        visible.tasks.map(({ task, rowKey }) => (
          <TaskRow
            key={rowKey}
            task={task}
            running={task.id === runningId}
            note={Object.hasOwn(notes, task.id) ? notes[task.id] : undefined}
            noteButton={noteButtons}
            actions={actions}
          />
        ))}
    </div>
  );
});

/** Rows drawn at once when the list changes: more than a window holds. */
const FIRST_ROWS = 60;
/** Rows drawn per later step; each step is a short task of its own. */
const STEP_ROWS = 120;

/** How many groups, from `from` on, hold at least `rows` task rows (at least one more group). */
function extendTo(groups: readonly VisibleGroup[], from: number, rows: number): number {
  let end = from;
  let count = 0;
  while (end < groups.length && (end === from || count < rows)) {
    count += groups[end]!.tasks.length;
    end += 1;
  }
  return end;
}

/**
 * The number of groups to draw: the first screenful at once, the rest in
 * short steps after it, so that a catalogue of thousands of tasks never
 * holds up the timer or the typing in one long task.
 */
function useDrawnGroups(groups: readonly VisibleGroup[]): number {
  const [drawn, setDrawn] = useState(() => ({ groups, limit: extendTo(groups, 0, FIRST_ROWS) }));
  let limit = drawn.limit;
  if (drawn.groups !== groups) {
    limit = extendTo(groups, 0, FIRST_ROWS);
    setDrawn({ groups, limit });
  }
  useEffect(() => {
    if (limit >= groups.length) return;
    const step = window.setTimeout(() => {
      setDrawn((now) => (now.groups === groups ? { groups, limit: extendTo(groups, now.limit, STEP_ROWS) } : now));
    }, 0);
    return () => window.clearTimeout(step);
  }, [groups, limit]);
  return limit;
}

export interface TaskListPanelProps {
  groups: readonly VisibleGroup[];
  count: number;
  /** A load runs and nothing has been loaded yet. */
  loadingFirst: boolean;
  /** A load runs. */
  loading: boolean;
  filter: string;
  search: string;
  collapsed: Readonly<Record<string, boolean>>;
  /** The task of the running session; null when nothing runs. */
  runningId: string | null;
  notes: Readonly<Record<string, string>>;
  /** Task-required mode: rows offer "Default note" and the search field takes the focus. */
  taskRequired: boolean;
  setFilter: (id: string) => void;
  setSearch: (text: string) => void;
  actions: TaskActions;
}

export const TaskListPanel = memo(function TaskListPanel({
  groups,
  count,
  loadingFirst,
  loading,
  filter,
  search,
  collapsed,
  runningId,
  notes,
  taskRequired,
  setFilter,
  setSearch,
  actions,
}: TaskListPanelProps) {
  // The only visible group is always open, whatever was stored for it.
  const single = groups.length === 1;
  const drawn = useDrawnGroups(groups);
  return (
    <>
      <div className="toolbar">
        <div className="filters">
          {TASK_FILTERS.map((chip) => (
            <button
              key={chip.id}
              type="button"
              className={chip.id === filter ? "chip active" : "chip"}
              aria-pressed={chip.id === filter}
              onClick={() => setFilter(chip.id)}
            >
              {chip.label}
            </button>
          ))}
          <span className="muted small">({count} tasks)</span>
        </div>
        <form className="search" role="search" onSubmit={(event) => event.preventDefault()}>
          <input
            type="search"
            aria-label="Search tasks"
            placeholder="Search tasks..."
            value={search}
            autoFocus={taskRequired}
            onChange={(event) => setSearch(event.target.value)}
          />
        </form>
      </div>
      <div className="groups">
        {loadingFirst && <p className="muted center">Loading tasks...</p>}
        {!loading && groups.length === 0 && (
          <div className="empty">
            <strong>No tasks found</strong>
            <p className="muted small">This view does not contain any tasks at the moment.</p>
          </div>
        )}
        {groups.slice(0, drawn).map((visible) => (
          <Group
            key={visible.rowKey}
            visible={visible}
            collapsed={!single && collapsed[visible.key] === true}
            runningId={runningId}
            notes={notes}
            noteButtons={taskRequired}
            actions={actions}
          />
        ))}
      </div>
    </>
  );
});
