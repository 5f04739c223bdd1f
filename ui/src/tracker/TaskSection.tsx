import { memo, useEffect, useMemo, useState } from "react";
import { ChevronDownIcon, ChevronRightIcon } from "../components/icons";
import { TaskListPanel, type TaskActions } from "../TaskListPanel";
import { countTasks, searchQuery, visibleGroups } from "../tasks";
import type { TaskGroup } from "../types";

export interface TaskSectionProps {
  groups: TaskGroup[];
  notes: Readonly<Record<string, string>>;
  loading: boolean;
  /** The task of the running session; null when nothing runs. */
  runningId: string | null;
  /** The policy's catalogue switch. */
  tasksEnabled: boolean;
  /** Always-on mode: the list is optional and folded behind a toggle. */
  alwaysOn: boolean;
  actions: Omit<TaskActions, "flipGroup">;
}

/**
 * The task catalogue as the tracker view shows it: the chip filter, the
 * search and the folded groups, and in always-on mode the toggle that opens
 * the list. Ticks change none of its props but `runningId`, and only when a
 * session starts or ends.
 */
export const TaskSection = memo(function TaskSection({
  groups,
  notes,
  loading,
  runningId,
  tasksEnabled,
  alwaysOn,
  actions,
}: TaskSectionProps) {
  const [filter, setFilter] = useState("all");
  const [search, setSearch] = useState("");
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({});
  const [open, setOpen] = useState(false);

  useEffect(() => {
    if (!tasksEnabled) setOpen(false);
  }, [tasksEnabled]);

  const query = searchQuery(search);
  const visible = useMemo(() => visibleGroups(groups, filter, query), [groups, filter, query]);
  const count = useMemo(() => countTasks(visible), [visible]);
  const listActions = useMemo<TaskActions>(
    () => ({
      ...actions,
      flipGroup: (key, shownCollapsed) => setCollapsed((prev) => ({ ...prev, [key]: !shownCollapsed })),
    }),
    [actions],
  );

  if (!tasksEnabled) return null;
  return (
    <>
      {alwaysOn && (
        <button type="button" className="tasks-toggle" aria-expanded={open} onClick={() => setOpen((now) => !now)}>
          {open ? <ChevronDownIcon /> : <ChevronRightIcon />}
          <span>Log time to a task</span>{" "}
          <span className="muted small">(optional)</span>
        </button>
      )}
      {(!alwaysOn || open) && (
        <TaskListPanel
          groups={visible}
          count={count}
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
          actions={listActions}
        />
      )}
    </>
  );
});
