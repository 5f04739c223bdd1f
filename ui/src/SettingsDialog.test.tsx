import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { policyLine, redirectLine, SettingsDialog, syncLine, type SettingsDialogProps } from "./SettingsDialog";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";
import { makeStatus } from "./testing/fixtures";
import type { AppStatus } from "./types";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => bridge.uninstall());

const signedIn = makeStatus({ logged_in: true, email: "ann@example.com" });

function renderDialog(status: Partial<AppStatus> = {}, props: Partial<SettingsDialogProps> = {}) {
  const handlers = {
    onClose: vi.fn(),
    onChanged: vi.fn(),
    onLogout: vi.fn<() => Promise<void>>(() => Promise.resolve()),
  };
  const view = render(<SettingsDialog status={{ ...signedIn, ...status }} {...handlers} {...props} />);
  const rerender = (next: Partial<AppStatus>) =>
    view.rerender(<SettingsDialog status={{ ...signedIn, ...next }} {...handlers} {...props} />);
  return { ...handlers, ...props, rerender };
}

const select = () => screen.getByRole("combobox", { name: "Remind me to start the tracker" }) as HTMLSelectElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const selectedLabel = () => select().selectedOptions[0]!.textContent;

describe("reminder", () => {
  it("lists the choices in order", () => {
    renderDialog();
    expect(Array.from(select().options).map((o) => o.textContent)).toEqual([
      "After 10 min",
      "After 30 min",
      "After 45 min",
      "After 1 hour",
      "After 2 hours",
      "Do not disturb",
    ]);
  });

  it.each([
    [45, "After 45 min", { minutes: 45 }],
    [null, "Do not disturb", { minutes: null }],
    [10, "After 10 min", { minutes: 10 }],
    [120, "After 2 hours", { minutes: 120 }],
    // An interval the list does not offer shows as itself and saves unchanged.
    [15, "After 15 min", { minutes: 15 }],
    [0, "After 0 min", { minutes: 0 }],
  ])("a saved %j opens on %j and Save unchanged sends %j", async (minutes, label, sent) => {
    bridge.answer("set_reminder", { ok: null });
    const { onChanged } = renderDialog({ reminder_minutes: minutes });
    expect(selectedLabel()).toBe(label);
    fireEvent.click(button("Save"));
    expect((await screen.findByText("Reminder saved.")).className).toBe("ok");
    expect(bridge.callsOf("set_reminder")[0]!.args).toEqual(sent);
    expect(onChanged).toHaveBeenCalledOnce();
  });

  it("offers an unlisted interval only as a disabled extra entry", () => {
    renderDialog({ reminder_minutes: 15 });
    const extra = Array.from(select().options).find((o) => o.textContent === "After 15 min")!;
    expect(extra.disabled).toBe(true);
    expect(select().options).toHaveLength(7);
    fireEvent.change(select(), { target: { value: "off" } });
    expect(selectedLabel()).toBe("Do not disturb");
  });

  it("sends the picked entry: Do not disturb as null, an hour as 60", async () => {
    bridge.answer("set_reminder", { ok: null });
    renderDialog();
    fireEvent.change(select(), { target: { value: "off" } });
    fireEvent.click(button("Save"));
    await screen.findByText("Reminder saved.");
    fireEvent.change(select(), { target: { value: "60" } });
    fireEvent.click(button("Save"));
    await waitFor(() => expect(bridge.callsOf("set_reminder")).toHaveLength(2));
    expect(bridge.callsOf("set_reminder").map((c) => c.args)).toEqual([{ minutes: null }, { minutes: 60 }]);
  });
});

describe("start at login", () => {
  it("sends each change at once and shows the state only once the status carries it", async () => {
    bridge.answer("set_autostart", { ok: null });
    const { onChanged, rerender } = renderDialog({ autostart: false });
    const box = screen.getByRole("checkbox", { name: "Start Tallyweave when I sign in to this computer" }) as HTMLInputElement;
    fireEvent.click(box);
    await waitFor(() => expect(onChanged).toHaveBeenCalledOnce());
    expect(bridge.callsOf("set_autostart")[0]!.args).toEqual({ enabled: true });
    expect(box.checked).toBe(false);
    rerender({ autostart: true });
    expect(box.checked).toBe(true);
  });
});

describe("sync and updates", () => {
  it.each([
    [{ offline: false, pending_uploads: 3, dead_letters: 2 }, "3 waiting to upload · 2 failed permanently"],
    [{ offline: true, pending_uploads: 0, dead_letters: 0 }, "Offline - 0 waiting to upload"],
  ])("upload line for %j", (counts, line) => {
    expect(syncLine(counts)).toBe(line);
  });

  it.each([
    [600, 300, "Screenshots every 10 min · idle after 5 min (set by your organisation)"],
    [90, 30, "Screenshots every 2 min · idle after 1 min (set by your organisation)"],
    [29, 89, "Screenshots every 0 min · idle after 1 min (set by your organisation)"],
  ])("policy line for %j s and %j s", (screenshot, idle, line) => {
    expect(policyLine({ screenshot_interval_sec: screenshot, idle_threshold_sec: idle })).toBe(line);
  });

  it("shows both lines from the status", () => {
    renderDialog({ pending_uploads: 3, dead_letters: 2 });
    expect(screen.getByText("3 waiting to upload · 2 failed permanently").className).toBe("small");
    expect(screen.getByText(/^Screenshots every 10 min/).className).toBe("muted small");
  });

  it("says where the service pointed while it does, and nothing once it answers again", () => {
    const sentence =
      "The service answered from another address: https://api.moved.example/api/v2/tracker/sessions. " +
      "The service address in the configuration may be out of date.";
    const { rerender } = renderDialog({
      pending_uploads: 4,
      redirected_to: "https://api.moved.example/api/v2/tracker/sessions",
    });
    expect(screen.getByText(sentence).className).toBe("small break-anywhere");
    // What waits is still counted as waiting, not as failed.
    expect(screen.getByText("4 waiting to upload")).toBeTruthy();
    rerender({ pending_uploads: 0, redirected_to: null });
    expect(screen.queryByText(/another address/)).toBeNull();
    expect(redirectLine({ redirected_to: null })).toBeNull();
  });

  it.each([
    [0, "Nothing new uploaded."],
    [7, "Uploaded 7 item(s)."],
  ])("Sync now accepting %j says %j", async (accepted, message) => {
    bridge.answer("flush_now", { ok: accepted });
    const { onChanged } = renderDialog();
    fireEvent.click(button("Sync now"));
    expect((await screen.findByText(message)).className).toBe("ok");
    expect(onChanged).toHaveBeenCalledOnce();
  });

  it("says up to date when the check finds nothing", async () => {
    bridge.answer("check_update", { ok: null });
    renderDialog();
    fireEvent.click(button("Check for updates"));
    expect(await screen.findByText("You have the latest version.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /^Install/ })).toBeNull();
  });

  it("offers the found version, disabled with a hint while tracking, and keeps it after a failed check", async () => {
    bridge.answer("check_update", { ok: { version: "0.2.0", notes: "Fixes" } }, { err: "offline" });
    const { rerender } = renderDialog({ tracking: true });
    fireEvent.click(button("Check for updates"));
    const install = (await screen.findByRole("button", { name: "Install 0.2.0" })) as HTMLButtonElement;
    expect(install.className).toBe("primary");
    expect(install.disabled).toBe(true);
    expect(screen.getByText("Stop tracking to install the update.").className).toBe("muted small");

    fireEvent.click(button("Check for updates"));
    expect((await screen.findByRole("alert")).textContent).toBe("offline");
    expect(button("Install 0.2.0")).toBeTruthy();

    rerender({ tracking: false });
    expect(button("Install 0.2.0").disabled).toBe(false);
    expect(screen.queryByText("Stop tracking to install the update.")).toBeNull();
  });

  it("installs; a null answer shows nothing and keeps the button, a refusal shows its text", async () => {
    bridge.answer("check_update", { ok: { version: "0.2.0", notes: null } });
    bridge.answer("install_update", { ok: null }, { err: "Stop tracking before installing the update." });
    renderDialog();
    fireEvent.click(button("Check for updates"));
    fireEvent.click(await screen.findByRole("button", { name: "Install 0.2.0" }));
    await waitFor(() => expect(button("Install 0.2.0").disabled).toBe(false));
    expect(bridge.callsOf("install_update")).toHaveLength(1);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(document.querySelector(".ok")).toBeNull();

    fireEvent.click(button("Install 0.2.0"));
    expect((await screen.findByRole("alert")).textContent).toBe("Stop tracking before installing the update.");
  });

  it("disables the action buttons while one runs, and leaves the list and Close usable", async () => {
    bridge.answer("flush_now", "hold");
    const { onClose } = renderDialog();
    fireEvent.click(button("Sync now"));
    for (const name of ["Save", "Sync now", "Check for updates", "Log out"]) expect(button(name).disabled).toBe(true);
    expect((screen.getByRole("checkbox") as HTMLInputElement).disabled).toBe(true);
    expect(select().disabled).toBe(false);
    fireEvent.click(button("Sync now"));
    expect(bridge.callsOf("flush_now")).toHaveLength(1);
    fireEvent.click(button("Close"));
    expect(onClose).toHaveBeenCalledOnce();
    await act(async () => bridge.release("flush_now", { ok: 1 }));
    expect(button("Sync now").disabled).toBe(false);
  });
});

describe("logging out", () => {
  it("logs out at once in task-required mode, next to the version and Close", async () => {
    const { onLogout, onChanged } = renderDialog({ tracking_mode: "task_required" });
    expect(screen.getByText("Version 0.1.1").className).toBe("muted small");
    expect(button("Log out").className).toBe("danger");
    fireEvent.click(button("Log out"));
    await waitFor(() => expect(onLogout).toHaveBeenCalledOnce());
    expect(onChanged).toHaveBeenCalledOnce();
  });

  it("asks first in always-on mode; Stay signed in goes back, Log out anyway signs out", async () => {
    const { onLogout } = renderDialog({ tracking_mode: "always_on" });
    fireEvent.click(button("Log out"));
    expect(onLogout).not.toHaveBeenCalled();
    expect(
      screen.getByText(
        "Logging out stops tracking. Your time is not recorded until you sign in again. To hide this window, use Close instead.",
      ).className,
    ).toBe("error");
    expect(screen.queryByText("Version 0.1.1")).toBeNull();
    expect(screen.queryByRole("button", { name: "Close" })).toBeNull();

    fireEvent.click(button("Stay signed in"));
    expect(button("Close")).toBeTruthy();
    fireEvent.click(button("Log out"));
    fireEvent.click(button("Log out anyway"));
    await waitFor(() => expect(onLogout).toHaveBeenCalledOnce());
  });

  it("shows a failed logout and stays open", async () => {
    const { onClose } = renderDialog({}, { onLogout: () => Promise.reject("sqlite: disk I/O error") });
    fireEvent.click(button("Log out"));
    expect((await screen.findByRole("alert")).textContent).toBe("sqlite: disk I/O error");
    expect(onClose).not.toHaveBeenCalled();
  });

  it("closes whole on Escape while the confirmation shows", () => {
    const { onClose } = renderDialog({ tracking_mode: "always_on" });
    fireEvent.click(button("Log out"));
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).toHaveBeenCalledOnce();
  });
});
