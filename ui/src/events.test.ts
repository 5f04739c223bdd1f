import { afterEach, beforeEach, describe, expect, it } from "vitest";
import {
  EVENTS,
  onEvent,
  readNotice,
  readSaveFailure,
  readStopCause,
  readTick,
  readUpdate,
  type EventName,
} from "./events";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => bridge.uninstall());

// A payload per event as native writes it (the fields in its order).
const NATIVE: Record<EventName, unknown> = {
  "tracker://tick": { tracking: true, task_id: "t1", session_secs: 75, today_secs: 3600, comment_required: false },
  "tracker://stopped": "idle",
  "tracker://stalled": null,
  "tracker://resumed": null,
  "outbox://changed": null,
  "policy://changed": null,
  "auth://lost": null,
  "update://available": { version: "0.2.0", notes: null },
  "app://window-close": null,
  "tray://stop": null,
  "app://close-requested": null,
  "popup://update": { kind: "idle", title: "You have been idle", body: "No activity for 5 minutes." },
  "store://save-failed": "Tallyweave cannot save your tracked time: the disk is full",
};

describe("the event table", () => {
  it("holds the thirteen events native sends to the page", () => {
    expect(Object.keys(EVENTS).sort()).toEqual(
      [
        "tracker://tick",
        "tracker://stopped",
        "tracker://stalled",
        "tracker://resumed",
        "outbox://changed",
        "policy://changed",
        "auth://lost",
        "update://available",
        "app://window-close",
        "tray://stop",
        "app://close-requested",
        "popup://update",
        "store://save-failed",
      ].sort(),
    );
  });

  // The table says what each payload is; its reader must agree, or the
  // description would drift from what the page actually takes.
  it.each(Object.keys(EVENTS) as EventName[])("describes what %s carries as its reader reads it", (name) => {
    const { payload, read } = EVENTS[name];
    const value = read(NATIVE[name]);
    if (payload === "none") expect(value).toBeUndefined();
    else if (payload === "string") expect(value).toBe(NATIVE[name]);
    else expect(Object.keys(value as object)).toEqual(payload);
  });
});

describe("payload readers", () => {
  it.each<[string, unknown, unknown]>([
    ["a whole tick", NATIVE["tracker://tick"], NATIVE["tracker://tick"]],
    [
      "a tick with odd fields",
      { tracking: false, task_id: 7, session_secs: "5", comment_required: "yes" },
      { tracking: false, task_id: null, session_secs: 0, today_secs: 0, comment_required: false },
    ],
    ["a tick without its state", { task_id: "t1" }, null],
    ["no tick at all", "tick", null],
    ["null", null, null],
  ])("readTick: %s", (_name, value, read) => {
    expect(readTick(value)).toEqual(read);
  });

  it.each<[unknown, unknown]>([
    [{ version: "0.2.0", notes: "Fixes" }, { version: "0.2.0", notes: "Fixes" }],
    [{ version: "0.2.0", notes: 3 }, { version: "0.2.0", notes: null }],
    [{ version: 2 }, null],
    [[], null],
  ])("readUpdate(%j)", (value, read) => {
    expect(readUpdate(value)).toEqual(read);
  });

  it.each<[unknown, unknown]>([
    [NATIVE["popup://update"], NATIVE["popup://update"]],
    [{ kind: "idle", title: 5, body: "b" }, null],
    [{ kind: "idle", title: "t" }, null],
    [undefined, null],
  ])("readNotice(%j)", (value, read) => {
    expect(readNotice(value)).toEqual(read);
  });

  it("reads a save failure only as words; anything else, null among them, clears it", () => {
    expect([
      readSaveFailure(NATIVE["store://save-failed"]),
      readSaveFailure(null),
      readSaveFailure(" "),
      readSaveFailure({ message: "full" }),
    ]).toEqual([NATIVE["store://save-failed"], null, null, null]);
  });

  it("reads a stop cause only as text", () => {
    expect([readStopCause("manual"), readStopCause({ cause: "manual" }), readStopCause(undefined)]).toEqual(["manual", null, null]);
  });
});

describe("onEvent", () => {
  it("hands each handler its own event's payload, read; an unreadable one as null", () => {
    const seen: unknown[] = [];
    const ends = [
      onEvent("tracker://tick", (tick) => seen.push(["tick", tick])),
      onEvent("update://available", (update) => seen.push(["update", update])),
      onEvent("tray://stop", (nothing) => seen.push(["stop", nothing])),
    ];
    bridge.emit("tracker://tick", { tracking: true, task_id: "t9", session_secs: 1, today_secs: 2, comment_required: true, extra: 1 });
    bridge.emit("update://available", { version: 3 });
    bridge.emit("tray://stop", { unexpected: true });
    bridge.emit("outbox://changed");
    ends.forEach((end) => end());
    bridge.emit("tray://stop");
    expect(seen).toEqual([
      ["tick", { tracking: true, task_id: "t9", session_secs: 1, today_secs: 2, comment_required: true }],
      ["update", null],
      ["stop", undefined],
    ]);
  });
});
