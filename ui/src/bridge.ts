/**
 * The page's one seam to the native side. Nothing else in the page touches
 * `window.webkit` or listens for native events directly.
 *
 * Invoking a command
 *   The page calls
 *     window.webkit.messageHandlers.tlw.postMessage({ cmd, args })
 *   where `cmd` is the command name and `args` a JSON object (`{}` when the
 *   command takes none). WebKitGTK's reply-capable script message handler
 *   makes postMessage return a promise. Native settles it with an envelope:
 *     { "ok": value }    the command's JSON answer (null when it has none)
 *     { "err": "text" }  the command failed; the text is meant for the user
 *   The envelope may arrive as a JavaScript object or as its JSON text; both
 *   are accepted, and text is only ever parsed as JSON, never evaluated.
 *   `invoke` resolves with `value`, or rejects with the bare error text (a
 *   string, not an Error), so a view can show it unchanged. A promise that
 *   native rejects (the handler refused the page, say) rejects `invoke` with
 *   that error's message, also as a string.
 *
 * Events
 *   Native runs a fixed function body in the page, handing over the event
 *   name and the payload's JSON text as arguments (never spliced into script
 *   source). The body parses the text and does
 *     window.dispatchEvent(new CustomEvent("tlw:event",
 *                          { detail: { event, payload } }))
 *   so `payload` is already a value: null for an event that carries none.
 *   `onEvent(name, handler)` hears every "tlw:event" whose `event` is `name`
 *   and calls `handler` with the payload (undefined for an event without
 *   one). It returns the function that ends the subscription; calling that
 *   more than once, or right away, is harmless. Views do not call it by a
 *   bare name: they subscribe through `onEvent` of events.ts, which knows
 *   every event and reads its payload.
 *
 * Saying that the page listens
 *   Native holds the events addressed to a window until its page says that
 *   its subscriptions stand: a window hidden in the tray has no page at all,
 *   and a freshly shown one loads its page anew. The page says so with
 *     window.webkit.messageHandlers.tlw.postMessage({ cmd: "tlw:listening", args: {} })
 *   which native answers itself ({ "ok": null }; it never reaches a command).
 *   Native then hands over what it held, in order (of "tracker://tick",
 *   "outbox://changed", "policy://changed", "update://available" and
 *   "store://save-failed" only the newest), and sends every later event at
 *   once. An event that tells a lasting state ("update://available",
 *   "store://save-failed") is handed to every new page of the window that
 *   was once sent it, before the held ones, unless a newer one is among
 *   them: a window shown again gets a new page that heard nothing before.
 *   "store://save-failed" carries why tracked time cannot be saved, in words
 *   for the user, while that lasts, and null once it can be saved again: its
 *   newest payload is the whole state. Each page load says it again; saying it twice changes nothing. `announceListening()` sends it:
 *   a root view calls it once the screen that handles events has subscribed
 *   (React runs a child's effects before its parent's, so an effect of the
 *   root runs after those of the view it shows). Only our own pages may say
 *   it, as only they get events.
 *
 * Browser tests stub exactly this seam: an init script defines
 * `window.webkit.messageHandlers.tlw` (recording each call and answering from
 * a script of envelopes) and dispatches "tlw:event" to play native events
 * (see e2e/harness.ts).
 */

export const EVENT_NAME = "tlw:event";
/** The message by which the page says that its event subscriptions stand. */
export const LISTENING = "tlw:listening";

/** What native answers an invocation with. */
type Envelope = { ok: unknown } | { err: unknown };

interface MessageHandler {
  postMessage(message: { cmd: string; args: Record<string, unknown> }): unknown;
}

interface EventDetail {
  event?: unknown;
  payload?: unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

const NO_BRIDGE = "Tallyweave cannot reach its background service from this page.";
const BAD_ANSWER = "Tallyweave received an answer it could not read.";

function handler(): MessageHandler | undefined {
  return window.webkit?.messageHandlers?.tlw;
}

function readEnvelope(reply: unknown): Envelope | undefined {
  let value = reply;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return undefined;
    }
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) return undefined;
  if ("err" in value) return { err: (value as { err: unknown }).err };
  if ("ok" in value) return { ok: (value as { ok: unknown }).ok };
  return undefined;
}

function rejectionText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "object" && reason !== null && typeof (reason as { message?: unknown }).message === "string") {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

/**
 * Invokes the native command `cmd` with the argument object `args`.
 * Resolves with the command's answer; rejects with its error text.
 */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const tlw = handler();
  if (!tlw) throw NO_BRIDGE;
  let reply: unknown;
  try {
    reply = await tlw.postMessage({ cmd, args });
  } catch (reason) {
    throw rejectionText(reason);
  }
  const envelope = readEnvelope(reply);
  if (!envelope) throw BAD_ANSWER;
  if ("err" in envelope) throw typeof envelope.err === "string" ? envelope.err : rejectionText(envelope.err);
  return envelope.ok as T;
}

export type Unlisten = () => void;

/**
 * Calls `handler` with the payload of every native event named `name` until
 * the returned function is called.
 */
export function onEvent<T = unknown>(name: string, handler: (payload: T) => void): Unlisten {
  const listener = (raw: Event) => {
    const detail = (raw as CustomEvent<EventDetail | null>).detail;
    if (!detail || detail.event !== name) return;
    handler((detail.payload ?? undefined) as T);
  };
  window.addEventListener(EVENT_NAME, listener);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    window.removeEventListener(EVENT_NAME, listener);
  };
}

/**
 * Tells native that this page's event subscriptions stand, so that it hands
 * over the events it held for the window and sends the next ones at once.
 * Fire and forget: without the native side, or on a refusal, nothing happens.
 */
export function announceListening(): void {
  const tlw = handler();
  if (!tlw) return;
  try {
    Promise.resolve(tlw.postMessage({ cmd: LISTENING, args: {} })).catch(() => {});
  } catch {
    // Nothing to do: a page that cannot say it simply gets no held events.
  }
}
