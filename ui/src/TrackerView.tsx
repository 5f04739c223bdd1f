import { BrandMark } from "./components/BrandMark";
import type { AppStatus } from "./types";

export interface TrackerViewProps {
  /** The latest status; replaced on every refresh. */
  status: AppStatus;
  /** Loads the status again; settles once the answer (or failure) is in. */
  refreshStatus: () => Promise<void>;
  /** Ends the signed-in view; the message, if any, is shown on the sign-in form. */
  onSignedOut: (message?: string | null) => void;
}

/**
 * What the main window shows while a user is signed in. For now it only
 * says who is signed in; the task picker and tracking controls replace it.
 */
export function TrackerView({ status }: TrackerViewProps) {
  return (
    <div className="tracker">
      <header className="header">
        <div className="header-top">
          <BrandMark small />
          <strong>Tallyweave</strong>
          <span className="muted small grow truncate">{status.email ?? ""}</span>
        </div>
      </header>
      <div className="empty muted grow">Signed in.</div>
      <footer className="footer muted small">Version {status.version}</footer>
    </div>
  );
}
