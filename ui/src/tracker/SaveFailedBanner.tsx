import { useSaveFailure } from "../saveFailure";

/**
 * Says in plain words that tracked time cannot be saved, for as long as that
 * lasts. Native keeps what it could not write and writes it once it can; it
 * tells the page with "store://save-failed" (the reason, then null when the
 * writes go through again) and hands the newest of it to every new page, so
 * a window shown later still shows the state. The page's root follows the
 * event (saveFailure.ts).
 */
export function SaveFailedBanner() {
  const reason = useSaveFailure();
  if (reason === null) return null;
  return (
    <div className="banner error" role="alert">
      <span>{reason}</span>
    </div>
  );
}
