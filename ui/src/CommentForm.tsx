import { useEffect, useId, useRef, useState } from "react";
import { appCommands } from "./commands";
import { useErrorLine, useSaveFailure } from "./saveFailure";
import { errorText } from "./shared";

export interface CommentFormProps {
  /** The running task, as "KEY - Title", the title alone, or "Current task". */
  taskLabel: string;
  /** The running task's id; without one the text cannot be kept as its default. */
  taskId: string | null;
  /** The running task's default note; the text starts from it when the form opens. */
  defaultNote: string;
  /** "Save & stop", "Save & switch" or "Save & quit". */
  confirmLabel: string;
  onCancel: () => void;
  /** Repeats the refused command with the comment; rejects with its failure. */
  onConfirm: (comment: string) => Promise<void>;
  onDefaultSaved: (taskId: string, note: string) => void;
}

/**
 * Asks for the comment the agent wants before it stops, switches or quits,
 * shown inline under the tracker's header. The comment belongs to the
 * session being closed, so the form names the running task.
 */
export function CommentForm({
  taskLabel,
  taskId,
  defaultNote,
  confirmLabel,
  onCancel,
  onConfirm,
  onDefaultSaved,
}: CommentFormProps) {
  // Taken once: a note saved later does not rewrite what is being typed.
  const [text, setText] = useState(defaultNote);
  // "Save & quit" may be put off until tracked time is saved.
  const [error, setError] = useErrorLine(useSaveFailure());
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);
  const mounted = useRef(true);
  const field = useRef<HTMLTextAreaElement>(null);
  const headingId = useId();

  useEffect(() => {
    mounted.current = true;
    const area = field.current!;
    area.focus();
    // Typing goes on after a note the form starts with.
    area.setSelectionRange(area.value.length, area.value.length);
    return () => {
      mounted.current = false;
    };
  }, []);

  const trimmed = text.trim();

  const confirm = async () => {
    if (busyRef.current) return;
    if (trimmed === "") {
      setError("Please enter a comment.");
      return;
    }
    busyRef.current = true;
    setBusy(true);
    try {
      await onConfirm(trimmed);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    } finally {
      // On success the form normally closes; should it stay (the agent asked
      // again), it must not be left stuck as busy.
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  const saveAsDefault = async () => {
    if (taskId === null || trimmed === "") return;
    try {
      await appCommands.setDefaultNote(taskId, trimmed);
      onDefaultSaved(taskId, trimmed);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    }
  };

  return (
    <section className="inline-comment" aria-label="Stop comment">
      <div>
        <strong id={headingId}>Add a comment</strong>
        <div className="muted small">{taskLabel}</div>
      </div>
      <textarea
        ref={field}
        rows={3}
        aria-labelledby={headingId}
        placeholder="What did you work on?"
        value={text}
        onChange={(event) => setText(event.target.value)}
      />
      {error !== null && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      <div className="actions">
        {taskId !== null && (
          <button type="button" disabled={trimmed === "" || busy} onClick={() => void saveAsDefault()}>
            Save as default
          </button>
        )}
        <span className="spacer" />
        <button type="button" disabled={busy} onClick={onCancel}>
          Keep tracking
        </button>
        <button type="button" className="primary" disabled={busy} onClick={() => void confirm()}>
          {busy ? "Saving..." : confirmLabel}
        </button>
      </div>
    </section>
  );
}
