import { afterEach, describe, expect, it, vi } from "vitest";
import { announceListening, EVENT_NAME, invoke, LISTENING, onEvent } from "./bridge";

function installHandler(postMessage: (message: unknown) => unknown) {
  const spy = vi.fn(postMessage);
  window.webkit = { messageHandlers: { tlw: { postMessage: spy } } };
  return spy;
}

function dispatch(detail: unknown) {
  window.dispatchEvent(new CustomEvent(EVENT_NAME, { detail }));
}

afterEach(() => {
  delete window.webkit;
});

describe("invoke", () => {
  it("posts the command name and argument object", async () => {
    const post = installHandler(() => Promise.resolve({ ok: null }));
    await invoke("start_task", { taskId: "t1", comment: null });
    expect(post).toHaveBeenCalledWith({ cmd: "start_task", args: { taskId: "t1", comment: null } });
  });

  it("sends an empty object when a command takes no arguments", async () => {
    const post = installHandler(() => Promise.resolve({ ok: 1 }));
    await invoke("flush_now");
    expect(post).toHaveBeenCalledWith({ cmd: "flush_now", args: {} });
  });

  it.each<[string, unknown, unknown]>([
    ["an object envelope", { ok: { logged_in: true } }, { logged_in: true }],
    ["an envelope as JSON text", '{"ok":{"logged_in":true}}', { logged_in: true }],
    ["a null answer", { ok: null }, null],
    ["a false answer", '{"ok":false}', false],
  ])("resolves with the value of %s", async (_name, reply, value) => {
    installHandler(() => Promise.resolve(reply));
    await expect(invoke("app_status")).resolves.toEqual(value);
  });

  it.each<[string, unknown, string]>([
    ["an error envelope", { err: "Wrong e-mail or password." }, "Wrong e-mail or password."],
    ["an error envelope as text", '{"err":"comment_required"}', "comment_required"],
    ["a non-text error", { err: { message: "odd" } }, "odd"],
  ])("rejects with the bare text of %s", async (_name, reply, text) => {
    installHandler(() => Promise.resolve(reply));
    await expect(invoke("login")).rejects.toBe(text);
  });

  it("rejects with the message when native refuses the call", async () => {
    installHandler(() => Promise.reject(new Error("refused: page not allowed")));
    await expect(invoke("app_status")).rejects.toBe("refused: page not allowed");
  });

  it.each<[string, unknown]>([
    ["text that is not JSON", "alert(1)"],
    ["an envelope without ok or err", { value: 1 }],
    ["a bare value", 5],
    ["nothing", undefined],
  ])("rejects with a clear text for %s", async (_name, reply) => {
    installHandler(() => Promise.resolve(reply));
    await expect(invoke("app_status")).rejects.toBe("Tallyweave received an answer it could not read.");
  });

  it("rejects when the page runs without the native side", async () => {
    await expect(invoke("app_status")).rejects.toMatch(/cannot reach/);
  });
});

describe("onEvent", () => {
  it("hands the payload of its own event to the handler, as it came", () => {
    const seen: unknown[] = [];
    const stop = onEvent("popup://update", (payload) => seen.push(payload));
    dispatch({ event: "popup://update", payload: { kind: "idle", title: "Idle", body: '"quoted" </script>' } });
    dispatch({ event: "tracker://tick", payload: { tracking: true } });
    // A text payload is a value like any other, not JSON to be read again.
    dispatch({ event: "popup://update", payload: "manual" });
    stop();
    expect(seen).toEqual([{ kind: "idle", title: "Idle", body: '"quoted" </script>' }, "manual"]);
  });

  it("gives nothing for an event without a payload, and ignores malformed events", () => {
    const seen: unknown[] = [];
    const stop = onEvent("auth://lost", (payload) => seen.push(payload));
    dispatch({ event: "auth://lost", payload: null });
    dispatch({ event: "auth://lost" });
    dispatch(null);
    dispatch("auth://lost");
    stop();
    expect(seen).toEqual([undefined, undefined]);
  });

  it("stops at once when unlistened, and unlistening twice is harmless", () => {
    const handler = vi.fn();
    const stop = onEvent("tray://stop", handler);
    stop();
    stop();
    dispatch({ event: "tray://stop" });
    expect(handler).not.toHaveBeenCalled();
  });

  it("keeps other subscriptions to the same event when one ends", () => {
    const first = vi.fn();
    const second = vi.fn();
    const stopFirst = onEvent("outbox://changed", first);
    const stopSecond = onEvent("outbox://changed", second);
    stopFirst();
    dispatch({ event: "outbox://changed" });
    stopSecond();
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledOnce();
  });
});

describe("announceListening", () => {
  it("posts the listening message, which is no command", () => {
    const post = installHandler(() => Promise.resolve({ ok: null }));
    announceListening();
    expect(LISTENING).toBe("tlw:listening");
    expect(post).toHaveBeenCalledWith({ cmd: "tlw:listening", args: {} });
  });

  it.each<[string, (message: unknown) => unknown]>([
    ["a refusal", () => Promise.reject(new Error("invocation refused"))],
    ["an error answer", () => Promise.resolve({ err: "refused" })],
    ["a handler that throws", () => {
      throw new Error("gone");
    }],
    ["a handler without a promise", () => undefined],
  ])("takes %s quietly", async (_name, answer) => {
    installHandler(answer);
    expect(() => announceListening()).not.toThrow();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });

  it("does nothing without the native side", () => {
    expect(() => announceListening()).not.toThrow();
  });
});
