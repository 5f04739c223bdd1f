import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PageRoot } from "./PageRoot";
import { taskList } from "./testing/catalogue";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";
import { makeStatus } from "./testing/fixtures";

// Native cannot save tracked time: the page that shows the tracker view says
// so while it lasts, also when it loads after native told an earlier page.

const FULL = "Tallyweave cannot save your tracked time: the disk is full";
const signedIn = makeStatus({ logged_in: true, email: "ann@example.com" });

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.answer("app_status", { ok: signedIn });
  bridge.answer("list_tasks", { ok: taskList() });
  bridge.answer("default_notes", { ok: {} });
  window.localStorage.clear();
});
afterEach(() => bridge.uninstall());

const alerts = () => screen.queryAllByRole("alert").map((a) => a.textContent);

describe("the save failure banner", () => {
  it("shows what native replays to a new page before it listens, and goes when native clears it", async () => {
    bridge.holdUntilListening();
    act(() => bridge.emit("store://save-failed", FULL));
    render(<PageRoot search="" />);
    expect(await screen.findByText(FULL)).toBeTruthy();
    expect(screen.getByText(FULL).closest(".banner")?.className).toBe("banner error");

    act(() => bridge.emit("store://save-failed", null));
    await waitFor(() => expect(alerts()).not.toContain(FULL));
  });

  it("shows a failure the page heard before the tracker view came up", async () => {
    bridge.answer("app_status", { ok: makeStatus({ email: "ann@example.com" }) }, { ok: signedIn });
    bridge.answer("login", { ok: { status: "signed_in" } });
    render(<PageRoot search="" />);
    await screen.findByText("Welcome back");
    act(() => bridge.emit("store://save-failed", FULL));
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByText("Inbox review");
    expect(alerts()).toEqual([FULL]);
  });

  it("follows the newest reason and shows nothing for one it cannot read", async () => {
    render(<PageRoot search="" />);
    await waitFor(() => expect(bridge.listening).toBe(1));
    expect(alerts()).toEqual([]);

    const other = "Tallyweave cannot save your tracked time: the disk reported an error";
    act(() => bridge.emit("store://save-failed", FULL));
    act(() => bridge.emit("store://save-failed", other));
    expect(alerts()).toEqual([other]);
    act(() => bridge.emit("store://save-failed", { message: FULL }));
    expect(alerts()).toEqual([]);
  });
});
