// A stand-in for the native side in unit tests: it installs the same
// `window.webkit.messageHandlers.tlw` seam that the real shell provides,
// records every invocation and answers from a script. The page's word that
// it listens ("tlw:listening") is answered apart and not recorded as a call.
import { EVENT_NAME, LISTENING } from "../bridge";

export type Reply = { ok: unknown } | { err: unknown } | "hold";

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

interface Held {
  cmd: string;
  settle: (envelope: unknown) => void;
}

export interface FakeBridge {
  readonly calls: Call[];
  /** Scripts the replies to `cmd`, in order; the last one repeats. */
  answer(cmd: string, ...replies: Reply[]): void;
  /** The calls of one command, in order. */
  callsOf(cmd: string): Call[];
  /** Answers the oldest held call of `cmd`, or the newest when asked. */
  release(cmd: string, envelope: { ok: unknown } | { err: unknown }, which?: "oldest" | "newest"): void;
  /** Plays a native event the way the shell dispatches it: payload parsed, null when none. */
  emit(event: string, payload?: unknown): void;
  /** How many times the page said that it listens. */
  readonly listening: number;
  /**
   * From now on events are held, as native holds them for a page that has not
   * said it listens, and handed over in order (in a later task) once it does.
   */
  holdUntilListening(): void;
  uninstall(): void;
}

export function installFakeBridge(): FakeBridge {
  const calls: Call[] = [];
  const script = new Map<string, Reply[]>();
  const held: Held[] = [];
  let listening = 0;
  let holding = false;
  const heldEvents: { event: string; payload: unknown }[] = [];

  const dispatch = (event: string, payload: unknown) => {
    const detail = { event, payload: payload === undefined ? null : JSON.parse(JSON.stringify(payload)) };
    window.dispatchEvent(new CustomEvent(EVENT_NAME, { detail }));
  };

  const postMessage = (message: Call): Promise<unknown> => {
    if (message.cmd === LISTENING) {
      listening += 1;
      if (holding) {
        holding = false;
        const due = heldEvents.splice(0);
        setTimeout(() => due.forEach((e) => dispatch(e.event, e.payload)), 0);
      }
      return Promise.resolve({ ok: null });
    }
    calls.push(JSON.parse(JSON.stringify(message)) as Call);
    const queue = script.get(message.cmd);
    if (!queue || queue.length === 0) {
      return Promise.resolve({ err: `command ${message.cmd} not found` });
    }
    const reply = queue.length > 1 ? queue.shift()! : queue[0]!;
    if (reply === "hold") {
      return new Promise((settle) => held.push({ cmd: message.cmd, settle }));
    }
    return Promise.resolve(reply);
  };

  window.webkit = { messageHandlers: { tlw: { postMessage } } };

  return {
    calls,
    answer(cmd, ...replies) {
      script.set(cmd, replies);
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd);
    },
    release(cmd, envelope, which = "oldest") {
      const matching = held.flatMap((h, i) => (h.cmd === cmd ? [i] : []));
      const index = (which === "oldest" ? matching[0] : matching.at(-1)) ?? -1;
      if (index < 0) throw new Error(`no held call of ${cmd}`);
      held.splice(index, 1)[0]!.settle(envelope);
    },
    emit(event, payload) {
      if (holding) heldEvents.push({ event, payload });
      else dispatch(event, payload);
    },
    get listening() {
      return listening;
    },
    holdUntilListening() {
      holding = true;
    },
    uninstall() {
      delete window.webkit;
    },
  };
}
