import { describe, expect, it } from "vitest";
import {
  COMMENT_REQUIRED,
  STALL_MS,
  STATUS_LABELS,
  TASK_FILTERS,
  dayKey,
  errorText,
  formatDuration,
  isCommentRequired,
  matchesFilter,
  statusLabel,
} from "./shared";

describe("formatDuration", () => {
  it.each([
    [0, "00:00:00"],
    [59, "00:00:59"],
    [3599, "00:59:59"],
    [3661, "01:01:01"],
    [86400, "24:00:00"],
    [360000, "100:00:00"],
    [3661.9, "01:01:01"],
  ])("%d s is %s", (seconds, text) => {
    expect(formatDuration(seconds)).toBe(text);
  });

  it.each([-5, Number.NaN, Number.POSITIVE_INFINITY])("shows %d as zero rather than garbage", (seconds) => {
    expect(formatDuration(seconds)).toBe("00:00:00");
  });
});

describe("errorText", () => {
  class Refusal extends Error {}
  it.each<[string, unknown, string]>([
    ["keeps a text unchanged", "  Wrong password. ", "  Wrong password. "],
    ["takes an error's message", new Refusal("Server unreachable"), "Server unreachable"],
    ["takes an error-like object's message", { message: "Bad gateway", code: 502 }, "Bad gateway"],
    ["writes other objects as JSON", { code: 7 }, '{"code":7}'],
    ["writes a number plainly", 42, "42"],
    ["writes null plainly", null, "null"],
    ["writes undefined plainly", undefined, "undefined"],
  ])("%s", (_name, value, text) => {
    expect(errorText(value)).toBe(text);
  });

  it("survives an object that cannot be written as JSON", () => {
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(errorText(cyclic)).toBe("[object Object]");
  });
});

describe("isCommentRequired", () => {
  it.each<[unknown, boolean]>([
    [COMMENT_REQUIRED, true],
    [new Error("comment_required"), true],
    ["Comment_required", false],
    ["COMMENT_REQUIRED", false],
    ["comment_required ", false],
    [" comment_required", false],
    ["comment required", false],
    [null, false],
  ])("%j -> %s", (failure, expected) => {
    expect(isCommentRequired(failure)).toBe(expected);
  });
});

describe("task statuses and filters", () => {
  it("labels the four known statuses and passes others through as they come", () => {
    expect(Object.keys(STATUS_LABELS)).toEqual(["todo", "in_progress", "done", "cancelled"]);
    expect(statusLabel("in_progress")).toBe("In progress");
    expect(statusLabel("cancelled")).toBe("Cancelled");
    expect(statusLabel("blocked")).toBe("blocked");
    // Names that every object carries are not labels.
    expect(statusLabel("constructor")).toBe("constructor");
    expect(statusLabel("")).toBe("");
  });

  it("offers the chips in order, without one for cancelled", () => {
    expect(TASK_FILTERS.map((f) => [f.id, f.label])).toEqual([
      ["all", "All"],
      ["todo", "To do"],
      ["in_progress", "In progress"],
      ["done", "Done"],
    ]);
  });

  it("passes every task for all and only equal statuses otherwise", () => {
    const statuses = ["todo", "in_progress", "done", "cancelled", "blocked"];
    const passing = (filterId: string) => statuses.filter((status) => matchesFilter({ status }, filterId));
    expect(passing("all")).toEqual(statuses);
    expect(passing("todo")).toEqual(["todo"]);
    expect(passing("in_progress")).toEqual(["in_progress"]);
    expect(passing("done")).toEqual(["done"]);
  });
});

describe("clock helpers", () => {
  it("waits 15 s before calling the agent stalled", () => {
    expect(STALL_MS).toBe(15000);
  });

  it("keys the local day, not the moment", () => {
    const morning = new Date(2025, 11, 13, 0, 0, 1);
    const evening = new Date(2025, 11, 13, 23, 59, 59);
    const next = new Date(2025, 11, 14, 0, 0, 0);
    expect(dayKey(morning)).toBe("Sat Dec 13 2025");
    expect(dayKey(evening)).toBe(dayKey(morning));
    expect(dayKey(next)).not.toBe(dayKey(evening));
  });
});
