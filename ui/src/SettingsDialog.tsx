import { useEffect, useId, useRef, useState } from "react";
import { appCommands } from "./commands";
import { ModalFrame } from "./components/ModalFrame";
import { useErrorLine, useSaveFailure } from "./saveFailure";
import { errorText } from "./shared";
import type { AppStatus, UpdateInfo } from "./types";

export interface ReminderOption {
  label: string;
  /** The list entry's value: minutes as text, or "off". */
  value: string;
}

/** The reminder list's entries, in display order. */
export const REMINDER_OPTIONS: readonly ReminderOption[] = Object.freeze([
  { label: "After 10 min", value: "10" },
  { label: "After 30 min", value: "30" },
  { label: "After 45 min", value: "45" },
  { label: "After 1 hour", value: "60" },
  { label: "After 2 hours", value: "120" },
  { label: "Do not disturb", value: "off" },
]);

function reminderChoice(minutes: number | null): string {
  return minutes === null ? "off" : String(minutes);
}

/** Seconds as whole minutes, halves rounded up. */
function minutes(seconds: number): number {
  return Math.round(seconds / 60);
}

export function syncLine(status: Pick<AppStatus, "offline" | "pending_uploads" | "dead_letters">): string {
  const offline = status.offline ? "Offline - " : "";
  const failed = status.dead_letters !== 0 ? ` · ${status.dead_letters} failed permanently` : "";
  return `${offline}${status.pending_uploads} waiting to upload${failed}`;
}

/** What Settings says while the service points elsewhere; null while it does not. */
export function redirectLine(status: Pick<AppStatus, "redirected_to">): string | null {
  if (status.redirected_to === null) return null;
  return (
    `The service answered from another address: ${status.redirected_to}. ` +
    "The service address in the configuration may be out of date."
  );
}

export function policyLine(status: Pick<AppStatus, "screenshot_interval_sec" | "idle_threshold_sec">): string {
  return (
    `Screenshots every ${minutes(status.screenshot_interval_sec)} min · idle after ` +
    `${minutes(status.idle_threshold_sec)} min (set by your organisation)`
  );
}

export interface SettingsDialogProps {
  /** The latest status; each refresh passes the new one on. */
  status: AppStatus;
  onClose: () => void;
  /** Asks for the status to be loaded again. */
  onChanged: () => void;
  /** Signs out; rejects with the failure to show. */
  onLogout: () => Promise<void>;
}

/**
 * Reminder, start at login, uploads, updates and signing out. The dialog keeps
 * no setting of its own: it shows the status and asks for a fresh one after
 * each action.
 */
export function SettingsDialog({ status, onClose, onChanged, onLogout }: SettingsDialogProps) {
  // Both taken when the dialog opens; a saved interval the list does not
  // offer stays selectable as it is, so "Save" unchanged keeps it.
  const [saved] = useState(() => reminderChoice(status.reminder_minutes));
  const [choice, setChoice] = useState(saved);
  const [success, setSuccess] = useState<string | null>(null);
  // A sign-out put off until tracked time is saved lands here too.
  const [error, setError] = useErrorLine(useSaveFailure());
  const [busy, setBusy] = useState(false);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [confirming, setConfirming] = useState(false);
  const busyRef = useRef(false);
  const reminderId = useId();
  const mounted = useRef(true);
  const changed = useRef(onChanged);
  useEffect(() => {
    changed.current = onChanged;
  });
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const extraOption = REMINDER_OPTIONS.some((option) => option.value === saved) ? null : saved;

  /** Runs one action; its answer, if text, becomes the success line. */
  const run = async (action: () => Promise<string | null | void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    setError(null);
    setSuccess(null);
    try {
      const message = await action();
      if (mounted.current && message) setSuccess(message);
      // Also once the dialog is gone: the view behind it must show the change.
      changed.current();
    } catch (failure) {
      if (mounted.current) setError(errorText(failure));
    } finally {
      busyRef.current = false;
      if (mounted.current) setBusy(false);
    }
  };

  const saveReminder = () =>
    run(async () => {
      await appCommands.setReminder(choice === "off" ? null : Number(choice));
      return "Reminder saved.";
    });

  const setAutostart = (enabled: boolean) => run(() => appCommands.setAutostart(enabled).then(() => null));

  const syncNow = () =>
    run(async () => {
      const accepted = await appCommands.flushNow();
      return accepted !== 0 ? `Uploaded ${accepted} item(s).` : "Nothing new uploaded.";
    });

  const checkForUpdates = () =>
    run(async () => {
      const found = await appCommands.checkUpdate();
      const info = found && typeof found.version === "string" ? found : null;
      if (mounted.current) setUpdate(info);
      return info === null ? "You have the latest version." : null;
    });

  const install = () => run(() => appCommands.installUpdate().then(() => null));

  const logOut = () => run(onLogout);

  return (
    <ModalFrame title="Settings" onClose={onClose}>
      <h3>Reminder</h3>
      <div className="field">
        <label htmlFor={reminderId}>Remind me to start the tracker</label>
        <div className="row">
          <select id={reminderId} value={choice} onChange={(event) => setChoice(event.target.value)}>
            {REMINDER_OPTIONS.map((option) => (
              <option key={option.value} value={option.value}>
                {option.label}
              </option>
            ))}
            {extraOption !== null && (
              <option value={extraOption} disabled>
                After {extraOption} min
              </option>
            )}
          </select>
          <button type="button" disabled={busy} onClick={() => void saveReminder()}>
            Save
          </button>
        </div>
      </div>
      <label className="checkbox">
        <input
          type="checkbox"
          checked={status.autostart}
          disabled={busy}
          onChange={(event) => void setAutostart(event.target.checked)}
        />
        Start Tallyweave when I sign in to this computer
      </label>

      <h3>Sync</h3>
      <p className="small">{syncLine(status)}</p>
      {status.redirected_to !== null && <p className="small break-anywhere">{redirectLine(status)}</p>}
      <p className="muted small">{policyLine(status)}</p>
      <div className="actions left">
        <button type="button" disabled={busy} onClick={() => void syncNow()}>
          Sync now
        </button>
        <button type="button" disabled={busy} onClick={() => void checkForUpdates()}>
          Check for updates
        </button>
        {update !== null && (
          <button type="button" className="primary" disabled={busy || status.tracking} onClick={() => void install()}>
            Install {update.version}
          </button>
        )}
      </div>
      {/* A line is kept free for what an action answers, so that its answer
          does not make the dialog grow and jump under the pointer. */}
      <div className="message-line">
        {update !== null && status.tracking && <p className="muted small">Stop tracking to install the update.</p>}
        {success !== null && <p className="ok">{success}</p>}
        {error !== null && (
          <p className="error" role="alert">
            {error}
          </p>
        )}
      </div>

      {confirming ? (
        <>
          <p className="error">
            Logging out stops tracking. Your time is not recorded until you sign in again. To hide this window, use
            Close instead.
          </p>
          <div className="actions">
            <span className="spacer" />
            <button type="button" onClick={() => setConfirming(false)}>
              Stay signed in
            </button>
            <button type="button" className="danger" disabled={busy} onClick={() => void logOut()}>
              Log out anyway
            </button>
          </div>
        </>
      ) : (
        <div className="actions">
          <span className="muted small">Version {status.version}</span>
          <span className="spacer" />
          <button
            type="button"
            className="danger"
            disabled={busy}
            onClick={() => (status.tracking_mode === "always_on" ? setConfirming(true) : void logOut())}
          >
            Log out
          </button>
          <button type="button" onClick={onClose}>
            Close
          </button>
        </div>
      )}
    </ModalFrame>
  );
}
