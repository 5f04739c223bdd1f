import { act, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PageRoot } from "./PageRoot";
import { taskList } from "./testing/catalogue";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";
import { makeStatus } from "./testing/fixtures";

// The whole page as the main window loads it anew each time it is shown,
// while native holds the events addressed to it until the page listens.

const tracking = makeStatus({ logged_in: true, email: "ann@example.com", tracking: true, task_id: "t1" });

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.holdUntilListening();
  bridge.answer("list_tasks", { ok: taskList() });
  bridge.answer("default_notes", { ok: {} });
  bridge.answer("stop_task", { ok: null });
  bridge.answer("exit_app", { ok: null });
  window.localStorage.clear();
});
afterEach(() => bridge.uninstall());

describe("a page loaded after the tray opened the window", () => {
  it("hands what native held to the tracker view once all its subscriptions stand", async () => {
    bridge.answer("app_status", "hold", { ok: tracking });
    render(<PageRoot search="" />);
    // The tray's "Stop tracking" and an update found while hidden.
    act(() => bridge.emit("tray://stop"));
    act(() => bridge.emit("update://available", { version: "0.2.0", notes: null }));
    await act(async () => bridge.release("app_status", { ok: tracking }));

    await waitFor(() => expect(bridge.callsOf("stop_task")).toEqual([{ cmd: "stop_task", args: { comment: null } }]));
    expect(await screen.findByText("Version 0.2.0 is available.")).toBeTruthy();
    expect(bridge.listening).toBe(1);
    expect(bridge.callsOf("exit_app")).toHaveLength(0);
  });
});
