import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { COMMANDS } from "./commands";
import { EVENTS, type PayloadShape } from "./events";
import { isPutOff } from "./saveFailure";

// The page's command and event tables held to the agent's own, so that the
// two sides of the bridge cannot drift apart unnoticed. The agent's tables
// come as JSON from a program of its test build (tests/page), whose ctest
// test runs this file with TLW_NATIVE_TABLES naming the file; without it the
// comparison is skipped and only the checks of the comparison itself run.
// The agent's texts of a quit or sign-out put off until tracked time is
// saved come with them: the page tells those answers from others by their
// words.

interface NativeCommand {
  name: string;
  runs: "main" | "async";
  args: string[];
}

interface NativeEvent {
  name: string;
  payload: "none" | "string" | string[];
  latest_only: boolean;
  lasting: boolean;
}

interface NativeTables {
  commands: NativeCommand[];
  events: NativeEvent[];
  /** What a put-off quit or sign-out answers, for each kind of cause. */
  put_off: string[];
  /** Other failure texts of the agent. */
  not_put_off: string[];
}

type PageCommands = Record<string, readonly string[]>;
type PageEvents = Record<string, { payload: PayloadShape }>;

/**
 * What differs between the page's command table and native's, one line per
 * difference. The router reads arguments by key, so their order is free.
 */
function commandDrift(page: PageCommands, native: NativeCommand[]): string[] {
  const drift: string[] = [];
  const byName = new Map(native.map((c) => [c.name, c]));
  for (const [name, keys] of Object.entries(page)) {
    const theirs = byName.get(name);
    if (!theirs) {
      drift.push(`command ${name}: the page calls it, native has no such command`);
      continue;
    }
    const ours = [...keys].sort();
    const expected = [...theirs.args].sort();
    if (JSON.stringify(ours) !== JSON.stringify(expected)) {
      drift.push(`command ${name}: the page sends [${ours.join(", ")}], native reads [${expected.join(", ")}]`);
    }
  }
  for (const { name } of native) {
    if (!(name in page)) drift.push(`command ${name}: native has it, the page never calls it`);
  }
  return drift;
}

function shapeText(shape: PayloadShape | NativeEvent["payload"]): string {
  return typeof shape === "string" ? shape : `{${shape.join(", ")}}`;
}

/** What differs between the page's event table and native's, one line per difference. */
function eventDrift(page: PageEvents, native: NativeEvent[]): string[] {
  const drift: string[] = [];
  const byName = new Map(native.map((e) => [e.name, e]));
  for (const [name, { payload }] of Object.entries(page)) {
    const theirs = byName.get(name);
    if (!theirs) {
      drift.push(`event ${name}: the page listens for it, native never sends it`);
      continue;
    }
    if (shapeText(payload) !== shapeText(theirs.payload)) {
      drift.push(`event ${name}: the page reads ${shapeText(payload)}, native sends ${shapeText(theirs.payload)}`);
    }
  }
  for (const { name } of native) {
    if (!(name in page)) drift.push(`event ${name}: native sends it, the page does not know it`);
  }
  return drift;
}

const nativePath = process.env.TLW_NATIVE_TABLES;

describe.skipIf(!nativePath)("the page's tables against the agent's", () => {
  const native = nativePath ? (JSON.parse(readFileSync(nativePath, "utf8")) as NativeTables) : null;

  it("has every command of the agent, with the argument keys its router reads", () => {
    expect(native?.commands.length).toBeGreaterThan(0);
    expect(commandDrift(COMMANDS, native?.commands ?? [])).toEqual([]);
  });

  it("has every event of the agent, carrying what the agent sends", () => {
    expect(native?.events.length).toBeGreaterThan(0);
    expect(eventDrift(EVENTS, native?.events ?? [])).toEqual([]);
  });

  it("tells the agent's put-off quits and sign-outs from its other failures", () => {
    expect(native?.put_off.length).toBeGreaterThan(0);
    expect(native?.not_put_off.length).toBeGreaterThan(0);
    expect((native?.put_off ?? []).filter((text) => !isPutOff(text))).toEqual([]);
    expect((native?.not_put_off ?? []).filter((text) => isPutOff(text))).toEqual([]);
  });
});

// The comparison itself, on small tables: it must see every kind of drift.
describe("the comparison of the tables", () => {
  const nativeCommands: NativeCommand[] = [
    { name: "start_task", runs: "async", args: ["taskId", "comment"] },
    { name: "logout", runs: "async", args: [] },
  ];
  const nativeEvents: NativeEvent[] = [
    { name: "tracker://stopped", payload: "string", latest_only: false, lasting: false },
    { name: "popup://update", payload: ["kind", "title", "body"], latest_only: false, lasting: false },
  ];

  it("finds nothing when the tables agree, whatever the order of the argument keys", () => {
    expect(commandDrift({ start_task: ["comment", "taskId"], logout: [] }, nativeCommands)).toEqual([]);
    expect(
      eventDrift({ "tracker://stopped": { payload: "string" }, "popup://update": { payload: ["kind", "title", "body"] } }, nativeEvents),
    ).toEqual([]);
  });

  it.each<[string, PageCommands, string]>([
    ["a renamed command", { start_tasks: ["taskId", "comment"], logout: [] }, "command start_tasks: the page calls it"],
    ["a command the page lacks", { start_task: ["taskId", "comment"] }, "command logout: native has it"],
    ["a renamed argument key", { start_task: ["task_id", "comment"], logout: [] }, "the page sends [comment, task_id]"],
    ["a missing argument key", { start_task: ["taskId"], logout: [] }, "native reads [comment, taskId]"],
    ["an extra argument key", { start_task: ["taskId", "comment"], logout: ["all"] }, "command logout: the page sends [all]"],
  ])("finds %s", (_case, page, expected) => {
    const drift = commandDrift(page, nativeCommands);
    expect(drift.length).toBeGreaterThan(0);
    expect(drift.join("\n")).toContain(expected);
  });

  it.each<[string, PageEvents, string]>([
    [
      "a renamed event",
      { "tracker://stop": { payload: "string" }, "popup://update": { payload: ["kind", "title", "body"] } },
      "event tracker://stop: the page listens for it",
    ],
    ["an event the page lacks", { "tracker://stopped": { payload: "string" } }, "event popup://update: native sends it"],
    [
      "a payload of another kind",
      { "tracker://stopped": { payload: "none" }, "popup://update": { payload: ["kind", "title", "body"] } },
      "the page reads none, native sends string",
    ],
    [
      "a payload key that differs",
      { "tracker://stopped": { payload: "string" }, "popup://update": { payload: ["kind", "title", "text"] } },
      "the page reads {kind, title, text}, native sends {kind, title, body}",
    ],
  ])("finds %s", (_case, page, expected) => {
    const drift = eventDrift(page, nativeEvents);
    expect(drift.length).toBeGreaterThan(0);
    expect(drift.join("\n")).toContain(expected);
  });
});
