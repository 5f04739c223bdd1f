import { useCallback, useEffect, useLayoutEffect, useState, type ReactNode } from "react";
import { announceListening } from "./bridge";
import { appCommands } from "./commands";
import { onEvent } from "./events";
import { isPutOff, SaveFailureContext, useErrorLine, useSaveFailureEvents } from "./saveFailure";
import { errorText, SESSION_EXPIRED } from "./shared";
import type { AppStatus } from "./types";
import { SignInView } from "./SignInView";
import { TrackerView } from "./TrackerView";

/** Events that ask the main window to go away: its close button and the tray's "Quit". */
const CLOSE_EVENTS = ["app://window-close", "app://close-requested"] as const;

/**
 * The root of the main window: loads the agent's status and shows the
 * sign-in view or the tracker view. It loads the status on start, on
 * "Retry", after a sign-in or sign-out, whenever a view asks (the tracker
 * view asks every few seconds while Settings is open), and while signed out
 * on "outbox://changed" (a sign-in the agent restored by itself); it never
 * polls itself.
 */
export function MainRoot() {
  const [status, setStatus] = useState<AppStatus | null>(null);
  const [signOutMessage, setSignOutMessage] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const saveFailure = useSaveFailureEvents();
  const [exitError, setExitError] = useErrorLine(saveFailure);

  // Overlapping loads are not ordered: whichever answer arrives last stands.
  const refresh = useCallback(async (): Promise<void> => {
    try {
      const next = await appCommands.status();
      setStatus(next);
      setLoadError(null);
    } catch (failure) {
      setLoadError(errorText(failure));
    }
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const signedIn = status?.logged_in === true;

  // While signed in the tracker view answers these; otherwise nothing else
  // would, and the window could not be closed, so the agent simply exits.
  // That includes a failed screen shown before any status arrived.
  // Subscribed in the commit that switches the screen, not in a later effect:
  // a close arriving in between would otherwise exit a signed-in agent or be
  // lost on the sign-in view.
  useLayoutEffect(() => {
    if (signedIn) return;
    const unlisten = CLOSE_EVENTS.map((name) =>
      onEvent(name, () => {
        setExitError(null);
        appCommands.exit().catch((failure: unknown) => {
          // An exit put off until tracked time is saved says why and what to
          // do; for anything else there is nothing sensible to show, and the
          // window stays as it is.
          const text = errorText(failure);
          if (isPutOff(text)) setExitError(text);
        });
      }),
    );
    // The sign-in was lost while the window had no page (hidden in the
    // tray): the page loaded to show it finds the user signed out, and the
    // reason still belongs on the form.
    unlisten.push(onEvent("auth://lost", () => setSignOutMessage(SESSION_EXPIRED)));
    // The agent itself may sign the user in after the page loaded (a keyring
    // that answered late gave back the sign-in it kept): its word comes with
    // the outbox, whose uploads then begin.
    unlisten.push(onEvent("outbox://changed", () => void refresh()));
    return () => {
      unlisten.forEach((stop) => stop());
      // Said to a signed-out user about their exit; it has no place after a sign-in.
      setExitError(null);
    };
  }, [signedIn, setExitError, refresh]);

  // Native holds the window's events (a tray "Stop tracking" that opened it,
  // say) until the page listens. That is once the first status decided the
  // screen: the view that handles them is in place, and React has run its
  // effects before this one, so its subscriptions stand.
  const settled = status !== null || loadError !== null;
  useEffect(() => {
    if (settled) announceListening();
  }, [settled]);

  const onSignedIn = useCallback(() => {
    setSignOutMessage(null);
    void refresh();
  }, [refresh]);

  const onSignedOut = useCallback(
    (message?: string | null) => {
      setSignOutMessage(message ?? null);
      void refresh();
    },
    [refresh],
  );

  let screen: ReactNode;
  if (loadError !== null) {
    screen = (
      <main className="login">
        <p className="error" role="alert">
          {loadError}
        </p>
        <button type="button" onClick={() => void refresh()}>
          Retry
        </button>
      </main>
    );
  } else if (status === null) {
    screen = <main className="login muted">Loading…</main>;
  } else if (status.logged_in) {
    screen = <TrackerView status={status} refreshStatus={refresh} onSignedOut={onSignedOut} />;
  } else {
    screen = (
      <SignInView
        initialEmail={status.email ?? ""}
        message={signOutMessage}
        version={status.version}
        onSignedIn={onSignedIn}
      />
    );
  }
  return (
    <SaveFailureContext.Provider value={saveFailure}>
      {!signedIn && exitError !== null && (
        <div className="banner error top" role="alert">
          <span>{exitError}</span>
        </div>
      )}
      {screen}
    </SaveFailureContext.Provider>
  );
}
