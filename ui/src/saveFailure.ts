import {
  createContext,
  useContext,
  useEffect,
  useLayoutEffect,
  useState,
  type Dispatch,
  type SetStateAction,
} from "react";
import { onEvent } from "./events";

/**
 * Why tracked time cannot be saved, as the page last heard it from
 * "store://save-failed", or null while it can. MainRoot keeps it for the
 * whole page from its first commit, so a view shown later (the tracker view
 * after a sign-in, say) knows of a failure native told about before.
 */
export const SaveFailureContext = createContext<string | null>(null);

/**
 * Follows "store://save-failed" for the page's root. Subscribed in the first
 * commit, before the page says it listens: native replays the lasting state
 * to a new page then.
 */
export function useSaveFailureEvents(): string | null {
  const [reason, setReason] = useState<string | null>(null);
  useLayoutEffect(() => onEvent("store://save-failed", setReason), []);
  return reason;
}

/** The save failure the page knows of (see SaveFailureContext). */
export function useSaveFailure(): string | null {
  return useContext(SaveFailureContext);
}

const PUT_OFF = /^Tallyweave cannot .+ yet: your tracked time is not saved/;

/**
 * True for the answer of a quit or sign-out that native put off because
 * records of tracked time still wait to be saved ("Tallyweave cannot quit
 * yet: your tracked time is not saved, because ...").
 */
export function isPutOff(text: string | null): boolean {
  return text !== null && PUT_OFF.test(text);
}

/**
 * An error line (as useState) where a quit or sign-out may answer that it
 * was put off. That answer is true only while the save failure it waits for
 * stands: it is not shown once the page hears that saving works again, and
 * then forgotten, so a later failure does not bring it back. The answer and
 * the event travel apart, so either may come first; one that comes after
 * the failure ended never shows.
 */
export function useErrorLine(saveFailure: string | null): [string | null, Dispatch<SetStateAction<string | null>>] {
  const [error, setError] = useState<string | null>(null);
  const stale = saveFailure === null && isPutOff(error);
  useEffect(() => {
    if (stale) setError(null);
  }, [stale]);
  return [stale ? null : error, setError];
}
