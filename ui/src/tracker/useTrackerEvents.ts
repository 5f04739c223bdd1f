import { useLayoutEffect, useRef, useState } from "react";
import { onEvent } from "../events";
import { STALL_MS } from "../shared";
import type { TickPayload, UpdateInfo } from "../types";

/** How often the page looks for a tick that is overdue. */
export const STALL_CHECK_MS = 5_000;

/** What the tracker view does when the agent, the tray or the window asks. */
export interface TrackerEventActions {
  /** The status may have changed: stopped, policy and outbox events. */
  refresh: () => void;
  /** The window came to the front: what it shows may be old. */
  focused: () => void;
  /** The tray's "Stop tracking". */
  stop: () => void;
  /** The tray's "Quit". */
  quit: () => void;
  /** The window's close button. */
  closeWindow: () => void;
  /** The agent lost the sign-in. */
  signedOut: () => void;
}

export interface TrackerEvents {
  /** The latest tick; the status gives the first one. */
  tick: TickPayload;
  /** No tick for too long, or the watchdog said the agent stalled. */
  notResponding: boolean;
  /** The newest update the agent found, if any. */
  update: UpdateInfo | null;
}

/**
 * The tracker view's subscriptions to native events, the window focus and the
 * stall check. Subscribed in the commit that shows the view, as MainRoot gives
 * up the close events in that same commit: nothing arrives unheard in between.
 * Handlers run the actions of the latest render.
 */
export function useTrackerEvents(firstTick: () => TickPayload, actions: TrackerEventActions): TrackerEvents {
  const [tick, setTick] = useState<TickPayload>(firstTick);
  const [notResponding, setNotResponding] = useState(false);
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  // Not drawn, so kept outside the render state.
  const lastTick = useRef(Date.now());
  const latest = useRef(actions);
  useLayoutEffect(() => {
    latest.current = actions;
  });

  useLayoutEffect(() => {
    const act = () => latest.current;
    const unlisten = [
      onEvent("tracker://tick", (next) => {
        if (next) setTick(next);
        // Even a tick the page cannot read shows that the agent runs.
        lastTick.current = Date.now();
        setNotResponding(false);
      }),
      onEvent("tracker://stalled", () => setNotResponding(true)),
      onEvent("tracker://resumed", () => setNotResponding(false)),
      onEvent("tracker://stopped", () => act().refresh()),
      onEvent("app://close-requested", () => act().quit()),
      onEvent("app://window-close", () => act().closeWindow()),
      onEvent("policy://changed", () => act().refresh()),
      onEvent("tray://stop", () => act().stop()),
      onEvent("auth://lost", () => act().signedOut()),
      onEvent("update://available", (next) => {
        if (next) setUpdate(next);
      }),
      onEvent("outbox://changed", () => act().refresh()),
    ];
    const focus = () => {
      lastTick.current = Date.now();
      act().focused();
    };
    window.addEventListener("focus", focus);
    const check = window.setInterval(() => {
      if (Date.now() - lastTick.current > STALL_MS) setNotResponding(true);
    }, STALL_CHECK_MS);
    return () => {
      unlisten.forEach((end) => end());
      window.removeEventListener("focus", focus);
      window.clearInterval(check);
    };
  }, []);

  return { tick, notResponding, update };
}
