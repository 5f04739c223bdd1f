import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { appCommands } from "../commands";
import { dayKey, errorText } from "../shared";
import { buildTaskIndex, readNotes, readTaskList, taskIds } from "../tasks";
import type { TaskGroup, TaskView } from "../types";
import { useStableCallback } from "./useStableCallback";

export interface TaskCatalogue {
  groups: TaskGroup[];
  /** The list came from the agent's cache: a failure beside it is information, not an error. */
  fromCache: boolean;
  loading: boolean;
  /** Default notes by task id. */
  notes: Record<string, string>;
  taskIndex: Map<string, TaskView>;
  /** Loads the list and its notes again. */
  load: () => Promise<void>;
  /** Loads again when the list is from an earlier day (a window shown the next morning). */
  reloadIfNewDay: () => void;
  /** Keeps a task's default note as saved; an empty note removes it. */
  setNote: (taskId: string, note: string) => void;
}

/**
 * The task catalogue and its default notes. It follows the policy's switch:
 * loaded when on (also when the view first shows), emptied when off. A
 * failure goes to `reportError`, which a successful load clears.
 */
export function useTaskCatalogue(enabled: boolean, reportError: (error: string | null) => void): TaskCatalogue {
  const [groups, setGroups] = useState<TaskGroup[]>([]);
  const [fromCache, setFromCache] = useState(false);
  const [loading, setLoading] = useState(false);
  const [notes, setNotes] = useState<Record<string, string>>({});
  const loadedDay = useRef(dayKey());
  // Only the newest load may store what it gets: an older answer that
  // arrives late would otherwise replace a newer list.
  const loadSeq = useRef(0);
  const setError = useStableCallback(reportError);

  const load = useStableCallback(async () => {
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

  const reloadIfNewDay = useStableCallback(() => {
    if (enabled && dayKey() !== loadedDay.current) void load();
  });

  useEffect(() => {
    if (enabled) {
      void load();
      return;
    }
    loadSeq.current += 1;
    setGroups([]);
    setNotes({});
    setError(null);
    setLoading(false);
  }, [enabled, load, setError]);

  // Whatever is still on its way belongs to a view that is gone.
  useEffect(
    () => () => {
      loadSeq.current += 1;
    },
    [],
  );

  const setNote = useCallback((taskId: string, note: string) => {
    setNotes((prev) => {
      if (note !== "") return { ...prev, [taskId]: note };
      if (!Object.hasOwn(prev, taskId)) return prev;
      const next = { ...prev };
      delete next[taskId];
      return next;
    });
  }, []);

  const taskIndex = useMemo(() => buildTaskIndex(groups), [groups]);
  return { groups, fromCache, loading, notes, taskIndex, load, reloadIfNewDay, setNote };
}
