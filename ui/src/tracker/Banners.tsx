import { useEffect, useState } from "react";
import type { AppStatus, UpdateInfo } from "../types";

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

export interface BannersProps {
  status: AppStatus;
  notResponding: boolean;
  update: UpdateInfo | null;
  /** A task is tracked in task-required mode: the update waits for its end. */
  updateWaits: boolean;
  /** The last failure, or null. */
  error: string | null;
  /** The failure left a cached list on screen: it informs rather than alarms. */
  errorIsInfo: boolean;
  onAllowScreenRecording: () => void;
  onRestart: () => void;
  onInstall: () => void;
}

/**
 * What needs the user's attention, in this order: screen recording (macOS),
 * the always-on disclosure, unreadable input, a stalled agent, an update and
 * the last failure.
 */
export function Banners({
  status,
  notResponding,
  update,
  updateWaits,
  error,
  errorIsInfo,
  onAllowScreenRecording,
  onRestart,
  onInstall,
}: BannersProps) {
  const alwaysOn = status.tracking_mode === "always_on";
  const discloseKey = disclosureKey(status);
  const [disclosureShown, setDisclosureShown] = useState(() => alwaysOn && !disclosureSeen(discloseKey));

  useEffect(() => {
    if (alwaysOn && !disclosureSeen(discloseKey)) setDisclosureShown(true);
  }, [alwaysOn, discloseKey]);

  return (
    <>
      {status.os === "macos" && !status.screen_recording && (
        <div className="banner warn">
          <span>
            Screen Recording is off: screenshots and window titles cannot be captured. Turn it on, then restart
            Tallyweave.
          </span>
          <button type="button" onClick={onAllowScreenRecording}>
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
          <button type="button" className="primary" onClick={onRestart}>
            Restart
          </button>
        </div>
      )}
      {update !== null && (
        <div className="banner info">
          <span>Version {update.version} is available.</span>
          {updateWaits ? (
            <button type="button" disabled>
              Stop tracking to update
            </button>
          ) : (
            <button type="button" onClick={onInstall}>
              Install
            </button>
          )}
        </div>
      )}
      {error !== null && (
        <div className={errorIsInfo ? "banner info" : "banner error"} role="alert">
          <span>{error}</span>
        </div>
      )}
    </>
  );
}
