import { useEffect, useState } from "react";
import { announceListening } from "./bridge";
import { appCommands, type PopupAction } from "./commands";
import { onEvent, readNotice } from "./events";
import type { Notice, NoticeKind } from "./types";

const KINDS: readonly NoticeKind[] = ["idle", "irregularity", "reminder"];

/**
 * The whole page of the popup window: one notice and its two answers.
 * Native opens, fills and closes the window; the page only shows and answers.
 */
export function PopupView() {
  const [notice, setNotice] = useState<Notice | null>(null);

  useEffect(() => {
    let active = true;
    const unlisten = onEvent("popup://update", (next) => {
      if (next) setNotice(next);
    });
    announceListening();
    appCommands
      .popupState()
      .then((answer) => {
        // No pending notice is no reason to blank one that an update
        // delivered while this question was on its way.
        const current = readNotice(answer);
        if (active && current) setNotice(current);
      })
      .catch(() => {
        // Nothing to show yet; a later update still fills the popup.
      });
    return () => {
      active = false;
      unlisten();
    };
  }, []);

  const answer = (action: PopupAction) => {
    // Fire and forget: native closes the window; a failure leaves the
    // popup as it is so the user can press again.
    appCommands.popupAction(action).catch(() => {});
  };

  if (!notice) return <main className="popup" />;

  const kindClass = KINDS.includes(notice.kind) ? ` ${notice.kind}` : "";
  return (
    <main className={`popup${kindClass}`}>
      <strong>{notice.title}</strong>
      <p>{notice.body}</p>
      <div className="actions">
        <button type="button" onClick={() => answer("later")}>
          Remind me later
        </button>
        <button type="button" className="primary" onClick={() => answer("resume")}>
          {notice.kind === "reminder" ? "Open tracker" : "Resume"}
        </button>
      </div>
    </main>
  );
}
