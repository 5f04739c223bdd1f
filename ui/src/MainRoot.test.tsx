import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MainRoot } from "./MainRoot";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";
import { makeStatus } from "./testing/fixtures";
import type { TrackerViewProps } from "./TrackerView";

// The tracker view stands in with two buttons for what MainRoot hands it,
// and counts the tray's "Stop tracking" as the real one handles it.
vi.mock("./TrackerView", async (importOriginal) => {
  const { useEffect, useState } = await import("react");
  const { onEvent } = await import("./bridge");
  return {
    ...(await importOriginal<typeof import("./TrackerView")>()),
    TrackerView: ({ status, refreshStatus, onSignedOut }: TrackerViewProps) => {
      const [stops, setStops] = useState(0);
      useEffect(() => onEvent("tray://stop", () => setStops((n) => n + 1)), []);
      return (
        <div>
          <p>tracker of {status.email}</p>
          <p>stops {stops}</p>
          <button type="button" onClick={() => void refreshStatus()}>
            refresh
          </button>
          <button type="button" onClick={() => onSignedOut("Your session has expired. Please sign in again.")}>
            lose sign-in
          </button>
        </div>
      );
    },
  };
});

const signedOut = makeStatus({ email: "ann@example.com" });
const signedIn = makeStatus({ logged_in: true, email: "ann@example.com" });

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.answer("exit_app", { ok: null });
});
afterEach(() => bridge.uninstall());

async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

describe("MainRoot screens", () => {
  it("shows Loading… until the first status, then the sign-in view", async () => {
    bridge.answer("app_status", "hold");
    render(<MainRoot />);
    const loading = screen.getByText("Loading…");
    expect(loading.className).toBe("login muted");
    await act(async () => bridge.release("app_status", { ok: signedOut }));
    expect(await screen.findByText("Welcome back")).toBeTruthy();
    expect((screen.getByLabelText("Email address") as HTMLInputElement).value).toBe("ann@example.com");
    expect(screen.getByText("Version 0.1.1")).toBeTruthy();
  });

  it("shows a failed load with its text and Retry, and Retry loads again", async () => {
    bridge.answer("app_status", { err: "The agent is still starting." }, { ok: signedOut });
    render(<MainRoot />);
    const error = await screen.findByText("The agent is still starting.");
    expect(error.className).toBe("error");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("Welcome back")).toBeTruthy();
    expect(bridge.callsOf("app_status")).toHaveLength(2);
  });

  it("replaces the tracker view with the failed screen and brings it back on Retry", async () => {
    bridge.answer("app_status", { ok: signedIn }, { err: "Timed out." }, { ok: signedIn });
    render(<MainRoot />);
    await screen.findByText("tracker of ann@example.com");
    fireEvent.click(screen.getByText("refresh"));
    await screen.findByText("Timed out.");
    expect(screen.queryByText("tracker of ann@example.com")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("tracker of ann@example.com")).toBeTruthy();
  });

  it("keeps the status that arrives last when loads overlap", async () => {
    bridge.answer("app_status", { ok: signedIn }, "hold");
    render(<MainRoot />);
    await screen.findByText("tracker of ann@example.com");
    fireEvent.click(screen.getByText("refresh"));
    fireEvent.click(screen.getByText("refresh"));
    await act(async () => bridge.release("app_status", { ok: signedIn }));
    await act(async () => bridge.release("app_status", { ok: makeStatus({ email: "bob@example.com" }) }));
    expect(((await screen.findByLabelText("Email address")) as HTMLInputElement).value).toBe("bob@example.com");
  });

  it("opens the sign-in view with the sign-out message, which a sign-in clears", async () => {
    bridge.answer("app_status", { ok: signedIn }, { ok: signedOut }, { ok: signedIn }, { ok: signedOut });
    render(<MainRoot />);
    fireEvent.click(await screen.findByText("lose sign-in"));
    expect((await screen.findByRole("alert")).textContent).toBe("Your session has expired. Please sign in again.");

    bridge.answer("login", { ok: { status: "signed_in" } });
    fireEvent.change(screen.getByLabelText("Password"), { target: { value: "pw" } });
    fireEvent.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByText("tracker of ann@example.com");
    expect(bridge.callsOf("app_status")).toHaveLength(3);
    // Once the sign-in is through, the old message is gone for good: a later
    // refresh that finds the user signed out shows a clean form.
    fireEvent.click(screen.getByText("refresh"));
    await screen.findByText("Welcome back");
    expect(screen.queryByRole("alert")).toBeNull();
  });
});

describe("MainRoot and a sign-in the agent restores by itself", () => {
  it("leaves the sign-in view for the tracker view on the outbox's word", async () => {
    bridge.answer("app_status", { ok: signedOut }, { ok: signedIn });
    render(<MainRoot />);
    await screen.findByText("Welcome back");
    act(() => bridge.emit("outbox://changed"));
    expect(await screen.findByText("tracker of ann@example.com")).toBeTruthy();
    expect(bridge.callsOf("app_status")).toHaveLength(2);
    // Signed in, the tracker view handles the outbox's events itself.
    act(() => bridge.emit("outbox://changed"));
    await settle();
    expect(bridge.callsOf("app_status")).toHaveLength(2);
  });
});

describe("MainRoot and closing the window", () => {
  it.each(["app://window-close", "app://close-requested"])("%s exits while Loading… shows", async (event) => {
    bridge.answer("app_status", "hold");
    render(<MainRoot />);
    act(() => bridge.emit(event));
    await waitFor(() => expect(bridge.callsOf("exit_app")).toHaveLength(1));
    expect(bridge.callsOf("exit_app")[0]!.args).toEqual({});
  });

  it.each(["app://window-close", "app://close-requested"])("%s exits from the sign-in view", async (event) => {
    bridge.answer("app_status", { ok: signedOut });
    render(<MainRoot />);
    await screen.findByText("Welcome back");
    act(() => bridge.emit(event));
    await waitFor(() => expect(bridge.callsOf("exit_app")).toHaveLength(1));
  });

  it("exits from a failed screen that no status preceded", async () => {
    bridge.answer("app_status", { err: "No state." });
    render(<MainRoot />);
    await screen.findByText("No state.");
    act(() => bridge.emit("app://window-close"));
    await waitFor(() => expect(bridge.callsOf("exit_app")).toHaveLength(1));
  });

  it("leaves closing to the tracker view while signed in, also on a failed screen after it", async () => {
    bridge.answer("app_status", { ok: signedIn }, { err: "Timed out." });
    render(<MainRoot />);
    await screen.findByText("tracker of ann@example.com");
    act(() => bridge.emit("app://window-close"));
    act(() => bridge.emit("app://close-requested"));
    fireEvent.click(screen.getByText("refresh"));
    await screen.findByText("Timed out.");
    act(() => bridge.emit("app://window-close"));
    await settle();
    expect(bridge.callsOf("exit_app")).toHaveLength(0);
  });

  it("answers again after the user signs out, with one exit per event", async () => {
    bridge.answer("app_status", { ok: signedIn }, { ok: signedOut });
    render(<MainRoot />);
    fireEvent.click(await screen.findByText("lose sign-in"));
    await screen.findByText("Welcome back");
    act(() => bridge.emit("app://window-close"));
    await waitFor(() => expect(bridge.callsOf("exit_app")).toHaveLength(1));
    await settle();
    expect(bridge.callsOf("exit_app")).toHaveLength(1);
  });
});

// Signed out, nothing is tracked, but records may still wait to be saved
// (the stop written when the sign-in was lost on a full disk): native puts
// the exit off and says why. The answer and "store://save-failed" null,
// once the records are saved, travel apart: either may come first.
describe("MainRoot and an exit put off until tracked time is saved", () => {
  const FULL = "Tallyweave cannot save your tracked time: the disk is full";
  const WAITS =
    "Tallyweave cannot quit yet: your tracked time is not saved, because the disk is full. " +
    "Free some space on the disk, then quit again.";
  const alerts = () => screen.queryAllByRole("alert").map((a) => a.textContent);

  it.each(["app://window-close", "app://close-requested"])(
    "%s: says why above the sign-in view until the records are saved",
    async (event) => {
      bridge.answer("app_status", { ok: signedOut });
      bridge.answer("exit_app", { err: WAITS });
      render(<MainRoot />);
      await screen.findByText("Welcome back");
      act(() => bridge.emit("store://save-failed", FULL));
      act(() => bridge.emit(event));
      expect((await screen.findByText(WAITS)).closest(".banner")?.className).toBe("banner error top");

      act(() => bridge.emit("store://save-failed", null));
      expect(alerts()).toEqual([]);
      // Forgotten, not hidden: a later failure does not bring it back.
      act(() => bridge.emit("store://save-failed", FULL));
      await settle();
      expect(alerts()).toEqual([]);
    },
  );

  it("never shows an answer that comes after the records were saved", async () => {
    bridge.answer("app_status", { ok: signedOut });
    bridge.answer("exit_app", "hold");
    render(<MainRoot />);
    await screen.findByText("Welcome back");
    act(() => bridge.emit("store://save-failed", FULL));
    act(() => bridge.emit("app://window-close"));
    await waitFor(() => expect(bridge.callsOf("exit_app")).toHaveLength(1));
    act(() => bridge.emit("store://save-failed", null));
    await act(async () => bridge.release("exit_app", { err: WAITS }));
    await settle();
    expect(alerts()).toEqual([]);
  });

  it("shows it on a failed screen too, and not once signed in", async () => {
    bridge.answer("app_status", { err: "No state." }, { ok: signedIn });
    bridge.answer("exit_app", { err: WAITS });
    render(<MainRoot />);
    await screen.findByText("No state.");
    act(() => bridge.emit("store://save-failed", FULL));
    act(() => bridge.emit("app://window-close"));
    await screen.findByText(WAITS);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    await screen.findByText("tracker of ann@example.com");
    expect(screen.queryByText(WAITS)).toBeNull();
  });
});

describe("MainRoot and the events native held for the page", () => {
  beforeEach(() => bridge.holdUntilListening());

  it("says it listens once the first status decided the screen, after the tracker view subscribed", async () => {
    bridge.answer("app_status", "hold", { ok: signedOut });
    render(<MainRoot />);
    // The tray's "Stop tracking" opened the window; the page is still loading.
    act(() => bridge.emit("tray://stop"));
    act(() => bridge.emit("app://window-close"));
    await settle();
    expect(bridge.listening).toBe(0);

    await act(async () => bridge.release("app_status", { ok: signedIn }));
    expect(await screen.findByText("stops 1")).toBeTruthy();
    expect(bridge.listening).toBe(1);
    // The close went to the tracker view's screen, not to the exit of Loading….
    await settle();
    expect(bridge.callsOf("exit_app")).toHaveLength(0);

    // Later screens of the same page do not say it again.
    fireEvent.click(screen.getByText("lose sign-in"));
    await screen.findByText("Welcome back");
    expect(bridge.listening).toBe(1);
  });

  it("shows why on the sign-in form when the sign-in was lost while the window had no page", async () => {
    bridge.answer("app_status", { ok: signedOut });
    act(() => bridge.emit("auth://lost"));
    render(<MainRoot />);
    expect((await screen.findByRole("alert")).textContent).toBe("Your session has expired. Please sign in again.");
    expect((screen.getByLabelText("Email address") as HTMLInputElement).value).toBe("ann@example.com");
  });

  it.each<[string, { ok: unknown } | { err: unknown }]>([
    ["the sign-in view", { ok: signedOut }],
    ["a failed screen", { err: "No state." }],
  ])("says it on %s, where a close held meanwhile exits once", async (_screen, answer) => {
    bridge.answer("app_status", "hold");
    render(<MainRoot />);
    act(() => bridge.emit("app://window-close"));
    await act(async () => bridge.release("app_status", answer));
    await waitFor(() => expect(bridge.callsOf("exit_app")).toHaveLength(1));
    expect(bridge.listening).toBe(1);
    await settle();
    expect(bridge.callsOf("exit_app")).toHaveLength(1);
  });
});
