import { useLayoutEffect, useState } from "react";
import { onEvent } from "../events";

/**
 * Says in plain words that tracked time cannot be saved, for as long as that
 * lasts. Native keeps what it could not write and writes it once it can; it
 * tells the page with "store://save-failed" (the reason, then null when the
 * writes go through again) and hands the newest of it to every new page, so
 * a window shown later still shows the state. Subscribed in the commit that
 * shows the view, before the page says it listens.
 */
export function SaveFailedBanner() {
  const [reason, setReason] = useState<string | null>(null);
  useLayoutEffect(() => onEvent("store://save-failed", setReason), []);
  if (reason === null) return null;
  return (
    <div className="banner error" role="alert">
      <span>{reason}</span>
    </div>
  );
}
