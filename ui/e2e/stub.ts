// The init script that stands in for the native side in browser tests. It
// defines exactly the seam the shell provides (see src/bridge.ts):
// window.webkit.messageHandlers.tlw.postMessage({cmd, args}) answering with
// an {ok}/{err} envelope, and "tlw:event" dispatched on window with the
// payload parsed from JSON text (null when there is none), as the shell's
// dispatch function does. Like the shell, it holds the events it is asked to
// play until the page has said that it listens ("tlw:listening", answered
// here and not recorded as a call), then plays them in order. Test code
// drives it through window.__tlw.
//
// This function is serialised into the page by Playwright: it must not refer
// to anything outside itself.

export type Envelope = { ok: unknown } | { err: unknown };
/** One scripted reply: an envelope, or "hold" to keep the call pending until released. */
export type Reply = Envelope | "hold";
/** Replies per command, in order; the last one repeats. */
export type Script = Record<string, Reply[]>;

export interface StubCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface StubControl {
  calls: StubCall[];
  answer(cmd: string, replies: Reply[]): void;
  release(cmd: string, envelope: Envelope): boolean;
  held(cmd: string): number;
  emit(event: string, payloadJson: string | null): void;
  /** How many times the page said that it listens. */
  listening(): number;
}

declare global {
  interface Window {
    __tlw: StubControl;
  }
}

export function installStub(script: Script): void {
  const calls: StubCall[] = [];
  const queues = new Map<string, Reply[]>(Object.entries(script).map(([cmd, replies]) => [cmd, replies.slice()]));
  const held: { cmd: string; settle: (reply: unknown) => void }[] = [];
  let listening = 0;
  const waitingEvents: { event: string; payloadJson: string | null }[] = [];

  const dispatch = (event: string, payloadJson: string | null) => {
    const payload: unknown = payloadJson === null ? null : JSON.parse(payloadJson);
    window.dispatchEvent(new CustomEvent("tlw:event", { detail: { event, payload } }));
  };

  const postMessage = (message: StubCall): Promise<unknown> => {
    if (message.cmd === "tlw:listening") {
      listening += 1;
      const due = waitingEvents.splice(0);
      setTimeout(() => due.forEach((e) => dispatch(e.event, e.payloadJson)), 0);
      return Promise.resolve({ ok: null });
    }
    calls.push(JSON.parse(JSON.stringify(message)) as StubCall);
    const queue = queues.get(message.cmd);
    if (!queue || queue.length === 0) {
      return Promise.resolve({ err: `command ${message.cmd} not found` });
    }
    const reply = queue.length > 1 ? queue.shift()! : queue[0]!;
    if (reply === "hold") {
      return new Promise((settle) => held.push({ cmd: message.cmd, settle }));
    }
    return Promise.resolve(JSON.parse(JSON.stringify(reply)));
  };

  Object.defineProperty(window, "webkit", {
    value: { messageHandlers: { tlw: { postMessage } } },
    configurable: true,
  });

  window.__tlw = {
    calls,
    answer(cmd, replies) {
      queues.set(cmd, replies.slice());
    },
    release(cmd, envelope) {
      const index = held.findIndex((h) => h.cmd === cmd);
      if (index < 0) return false;
      held.splice(index, 1)[0]!.settle(envelope);
      return true;
    },
    held(cmd) {
      return held.filter((h) => h.cmd === cmd).length;
    },
    emit(event, payloadJson) {
      if (listening === 0) waitingEvents.push({ event, payloadJson });
      else dispatch(event, payloadJson);
    },
    listening() {
      return listening;
    },
  };
}
