import { onEvent as onBridgeEvent, type Unlisten } from "./bridge";
import type { Notice, NoticeKind, TickPayload, UpdateInfo } from "./types";

// The native events the page hears, with what each one carries and how the
// page reads it. Views subscribe through `onEvent` below, never by a bare
// name: a name that is not in the table does not compile, and a handler gets
// the payload already read into its type.

/**
 * What an event carries, as native writes it: nothing (JSON null), a bare
 * string, or an object with these keys in this order.
 */
export type PayloadShape = "none" | "string" | readonly string[];

interface EventEntry<T> {
  payload: PayloadShape;
  /** The payload as the page uses it; never throws on a value of the wrong shape. */
  read: (value: unknown) => T;
}

/** A tick as native sent it, or null when the value is not one. */
export function readTick(value: unknown): TickPayload | null {
  if (typeof value !== "object" || value === null) return null;
  const tick = value as Record<string, unknown>;
  if (typeof tick.tracking !== "boolean") return null;
  return {
    tracking: tick.tracking,
    task_id: typeof tick.task_id === "string" ? tick.task_id : null,
    session_secs: typeof tick.session_secs === "number" ? tick.session_secs : 0,
    today_secs: typeof tick.today_secs === "number" ? tick.today_secs : 0,
    comment_required: tick.comment_required === true,
  };
}

/** An available update, or null when the value is not one. */
export function readUpdate(value: unknown): UpdateInfo | null {
  if (typeof value !== "object" || value === null) return null;
  const { version, notes } = value as Record<string, unknown>;
  if (typeof version !== "string") return null;
  return { version, notes: typeof notes === "string" ? notes : null };
}

/** A notice as native sent it, or null when the value is not one. */
export function readNotice(value: unknown): Notice | null {
  if (typeof value !== "object" || value === null) return null;
  const { kind, title, body } = value as Record<string, unknown>;
  if (typeof kind !== "string" || typeof title !== "string" || typeof body !== "string") return null;
  return { kind: kind as NoticeKind, title, body };
}

/** The wire name of the cause a session stopped for, or null when there is none. */
export function readStopCause(value: unknown): string | null {
  return typeof value === "string" ? value : null;
}

/**
 * Why native cannot save tracked time, or null once it can again: the whole
 * state, so the newest one (replayed to every new page) says all.
 */
export function readSaveFailure(value: unknown): string | null {
  return typeof value === "string" && value.trim() !== "" ? value : null;
}

/** Events that carry nothing: whatever arrives is dropped. */
function nothing(): void {}

const nothingCarried: EventEntry<void> = { payload: "none", read: nothing };

/** Every native event the page hears, by name. */
export const EVENTS = {
  "tracker://tick": {
    payload: ["tracking", "task_id", "session_secs", "today_secs", "comment_required"],
    read: readTick,
  },
  "tracker://stopped": { payload: "string", read: readStopCause },
  "tracker://stalled": nothingCarried,
  "tracker://resumed": nothingCarried,
  "outbox://changed": nothingCarried,
  "policy://changed": nothingCarried,
  "auth://lost": nothingCarried,
  "update://available": { payload: ["version", "notes"], read: readUpdate },
  "app://window-close": nothingCarried,
  "tray://stop": nothingCarried,
  "app://close-requested": nothingCarried,
  "popup://update": { payload: ["kind", "title", "body"], read: readNotice },
  "store://save-failed": { payload: "string", read: readSaveFailure },
} as const satisfies Record<string, EventEntry<unknown>>;

export type EventName = keyof typeof EVENTS;

/** What a handler of `N` receives: the read payload (null when unreadable), nothing for an event without one. */
export type EventPayload<N extends EventName> = ReturnType<(typeof EVENTS)[N]["read"]>;

/**
 * Calls `handler` with the read payload of every native event `name` until
 * the returned function is called. An event whose payload cannot be read
 * still reaches the handler, with null: that it came can matter by itself.
 */
export function onEvent<N extends EventName>(name: N, handler: (payload: EventPayload<N>) => void): Unlisten {
  const read = EVENTS[name].read as (value: unknown) => EventPayload<N>;
  return onBridgeEvent(name, (payload) => handler(read(payload)));
}
