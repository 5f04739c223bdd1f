import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { EVENT_NAME } from "./bridge";
import { PopupView } from "./PopupView";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";

const idle = { kind: "idle", title: "You were idle", body: "No activity for 5 minutes." };
const reminder = { kind: "reminder", title: "Not tracking", body: "Pick a task to start tracking." };

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.answer("popup_action", { ok: null });
});
afterEach(() => bridge.uninstall());

const area = () => document.querySelector("main")!;

describe("PopupView", () => {
  it.each([
    ["idle", "Resume"],
    ["irregularity", "Resume"],
    ["reminder", "Open tracker"],
  ])("shows a %s notice with Remind me later and %s", async (kind, primary) => {
    bridge.answer("popup_state", { ok: { kind, title: "Title", body: "Body text" } });
    render(<PopupView />);
    await screen.findByText("Title");
    expect(area().className).toBe(`popup ${kind}`);
    expect(screen.getByText("Body text").tagName).toBe("P");
    expect(screen.getAllByRole("button").map((b) => [b.textContent, b.className])).toEqual([
      ["Remind me later", ""],
      [primary, "primary"],
    ]);
  });

  it("sends each answer every time it is pressed, and shows no failure", async () => {
    bridge.answer("popup_state", { ok: idle });
    bridge.answer("popup_action", { err: "Not now." }, { ok: null });
    render(<PopupView />);
    await screen.findByText("You were idle");
    fireEvent.click(screen.getByText("Remind me later"));
    fireEvent.click(screen.getByText("Resume"));
    fireEvent.click(screen.getByText("Resume"));
    await act(async () => {});
    expect(bridge.callsOf("popup_action").map((c) => c.args)).toEqual([
      { action: "later" },
      { action: "resume" },
      { action: "resume" },
    ]);
    expect(screen.getByText("You were idle")).toBeTruthy();
    expect(screen.getAllByRole("button").every((b) => !(b as HTMLButtonElement).disabled)).toBe(true);
  });

  it("shows the empty frame until an update arrives, then replaces notices in place", async () => {
    bridge.answer("popup_state", { ok: null });
    render(<PopupView />);
    await act(async () => {});
    expect(area().className).toBe("popup");
    expect(area().childElementCount).toBe(0);
    act(() => bridge.emit("popup://update", reminder));
    expect(screen.getByText("Open tracker")).toBeTruthy();
    act(() => bridge.emit("popup://update", idle));
    expect(screen.queryByText("Not tracking")).toBeNull();
    expect(area().className).toBe("popup idle");
  });

  it("stays empty when the first question fails, and an update still fills it", async () => {
    bridge.answer("popup_state", { err: "Please sign in first." });
    render(<PopupView />);
    await act(async () => {});
    expect(area().childElementCount).toBe(0);
    act(() => bridge.emit("popup://update", idle));
    expect(screen.getByText("You were idle")).toBeTruthy();
  });

  it("shows whichever notice arrives last", async () => {
    bridge.answer("popup_state", "hold");
    render(<PopupView />);
    act(() => bridge.emit("popup://update", idle));
    await act(async () => bridge.release("popup_state", { ok: reminder }));
    expect(screen.getByText("Not tracking")).toBeTruthy();
  });

  it("keeps a notice from an update when the late first answer says there is none", async () => {
    bridge.answer("popup_state", "hold");
    render(<PopupView />);
    act(() => bridge.emit("popup://update", idle));
    await act(async () => bridge.release("popup_state", { ok: null }));
    expect(screen.getByText("You were idle")).toBeTruthy();
  });

  it("ignores an update that is not a notice", async () => {
    bridge.answer("popup_state", { ok: idle });
    render(<PopupView />);
    await screen.findByText("You were idle");
    act(() => bridge.emit("popup://update", { kind: "idle", title: 5 }));
    act(() => bridge.emit("popup://update"));
    expect(screen.getByText("You were idle")).toBeTruthy();
  });

  it("says it listens once subscribed, so an update held for it still shows", async () => {
    bridge.holdUntilListening();
    bridge.answer("popup_state", { ok: null });
    bridge.emit("popup://update", idle);
    render(<PopupView />);
    expect(await screen.findByText("You were idle")).toBeTruthy();
    expect(bridge.listening).toBe(1);
  });

  it("stops listening when it goes away", async () => {
    bridge.answer("popup_state", { ok: null });
    const { unmount } = render(<PopupView />);
    await act(async () => {});
    const removed = vi.spyOn(window, "removeEventListener");
    unmount();
    expect(removed.mock.calls.map(([type]) => type)).toContain(EVENT_NAME);
  });
});
