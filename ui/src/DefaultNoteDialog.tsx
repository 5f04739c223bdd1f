import { useEffect, useRef, useState } from "react";
import { appCommands } from "./commands";
import { ModalFrame } from "./components/ModalFrame";
import { errorText } from "./shared";

/** The longest note the agent keeps, counted after trimming. */
export const NOTE_LIMIT = 500;

export interface DefaultNoteDialogProps {
  /** The task's key; may be empty. */
  taskKey: string;
  taskId: string;
  /** The note saved now, or empty text. */
  current: string;
  onClose: () => void;
  /** Receives the note as saved: trimmed, empty when the default was cleared. */
  onSaved: (note: string) => void;
}

/** Writes, changes or clears one task's default note. */
export function DefaultNoteDialog({ taskKey, taskId, current, onClose, onSaved }: DefaultNoteDialogProps) {
  const [text, setText] = useState(current);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);
  const field = useRef<HTMLTextAreaElement>(null);

  useEffect(() => {
    mounted.current = true;
    const area = field.current!;
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
    return () => {
      mounted.current = false;
    };
  }, []);

  const save = async (note: string) => {
    const trimmed = note.trim();
    if (trimmed.length > NOTE_LIMIT) {
      setError(`Note too long (max ${NOTE_LIMIT} characters).`);
      return;
    }
    try {
      // Sent as typed: the agent trims it, and clears the default when nothing is left.
      await appCommands.setDefaultNote(taskId, note);
      onSaved(trimmed);
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    }
  };

  return (
    <ModalFrame title={taskKey === "" ? "Default note" : `Default note · ${taskKey}`} onClose={onClose}>
      <p className="muted small">Used as the comment for this task's time entries unless you write a different one.</p>
      <p className="small">{current !== "" ? "Default note is active" : "No default note set"}</p>
      <textarea
        ref={field}
        rows={6}
        maxLength={NOTE_LIMIT + 50}
        aria-label="Default note"
        value={text}
        onChange={(event) => setText(event.target.value)}
      />
      <p className="muted small right">
        {text.trim().length}/{NOTE_LIMIT}
      </p>
      {error !== null && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      <div className="actions">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        {current !== "" && (
          <button type="button" className="danger" onClick={() => void save("")}>
            Clear default
          </button>
        )}
        <button type="button" className="primary" onClick={() => void save(text)}>
          Save default note
        </button>
      </div>
    </ModalFrame>
  );
}
