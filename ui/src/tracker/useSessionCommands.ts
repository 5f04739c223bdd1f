import { useState } from "react";
import { appCommands } from "../commands";
import { isCommentRequired } from "../shared";
import { useStableCallback } from "./useStableCallback";

/** The action that waits for a comment before the agent lets it through. */
export type Pending = { kind: "stop" } | { kind: "switch"; taskId: string } | { kind: "quit" };

export const CONFIRM_LABELS: Record<Pending["kind"], string> = {
  stop: "Save & stop",
  switch: "Save & switch",
  quit: "Save & quit",
};

export interface SessionCommands {
  /** The action the comment form stands for; null when the form is closed. */
  pending: Pending | null;
  cancel: () => void;
  stop: (comment: string | null) => Promise<void>;
  start: (taskId: string, comment: string | null) => Promise<void>;
  quit: (comment: string | null) => Promise<void>;
  /** Repeats the pending action with the comment. */
  confirm: (comment: string) => Promise<void>;
}

/**
 * Starting, stopping and quitting under the comment protocol: a
 * "comment_required" refusal keeps the action pending (the form opens); any
 * other failure goes to the caller. A stop or start that goes through loads
 * the status again.
 */
export function useSessionCommands(refresh: () => Promise<void>): SessionCommands {
  const [pending, setPending] = useState<Pending | null>(null);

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

  const confirm = async (comment: string) => {
    if (pending === null) return;
    if (pending.kind === "stop") await stop(comment);
    else if (pending.kind === "switch") await start(pending.taskId, comment);
    else await quit(comment);
  };

  const cancel = useStableCallback(() => setPending(null));

  return { pending, cancel, stop, start, quit, confirm };
}
