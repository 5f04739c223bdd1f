import { describe, expect, it } from "vitest";
import { taskList } from "../src/testing/catalogue";
import { makeStatus } from "../src/testing/fixtures";
import type { AppStatus, TickPayload } from "../src/types";
import type { Page } from "playwright-core";
import { useBrowserSession, type StubbedPage } from "./harness";

const session = useBrowserSession();

const signedIn = makeStatus({
  logged_in: true,
  email: "ann.lee@example.com",
  workspace: "north-studio",
  today_secs: 5025,
  pending_uploads: 3,
});
const alwaysOn: AppStatus = { ...signedIn, tracking_mode: "always_on", tracking: true, today_secs: 12_600 };

function tick(over: Partial<TickPayload> = {}): TickPayload {
  return { tracking: true, task_id: "t1", session_secs: 4521, today_secs: 9546, comment_required: true, ...over };
}

/** The row of the task titled `title`. */
function row(view: StubbedPage, title: string) {
  return view.page.locator(".task", { hasText: title });
}

/** Every button that shows only an icon must carry the same name as tooltip and label. */
async function iconButtonsNamed(view: StubbedPage) {
  return view.page.locator("button").evaluateAll((buttons) =>
    buttons
      .filter((b) => (b.textContent ?? "").trim() === "")
      .map((b) => ({ tooltip: b.getAttribute("data-tooltip"), label: b.getAttribute("aria-label") }))
      .filter(({ tooltip, label }) => !tooltip || tooltip !== label),
  );
}

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** The tooltip on screen with its box, or null when none shows. */
function shownTooltip(page: Page): Promise<{ text: string; box: Box } | null> {
  return page.evaluate(() => {
    const tip = document.querySelector<HTMLElement>("[role=tooltip]");
    if (!tip || tip.hidden) return null;
    const { x, y, width, height } = tip.getBoundingClientRect();
    return { text: tip.textContent ?? "", box: { x, y, width, height } };
  });
}

/** The middle of the area two boxes share, or null when they do not meet. */
function overlapCentre(a: Box, b: Box): { x: number; y: number } | null {
  const left = Math.max(a.x, b.x);
  const right = Math.min(a.x + a.width, b.x + b.width);
  const top = Math.max(a.y, b.y);
  const bottom = Math.min(a.y + a.height, b.y + b.height);
  if (right - left < 2 || bottom - top < 2) return null;
  return { x: (left + right) / 2, y: (top + bottom) / 2 };
}

describe.each(["light", "dark"] as const)("a working day, %s", (scheme) => {
  it("start, switch with a comment, a note, the settings, the banners and signing out", async () => {
    const view = await session.open({
      colorScheme: scheme,
      script: {
        app_status: [{ ok: signedIn }],
        list_tasks: [{ ok: taskList() }],
        default_notes: [{ ok: { t2: "Release notes for 0.2" } }],
      },
    });
    const { page } = view;
    await page.getByText("Inbox review").waitFor();
    expect(await page.getByRole("searchbox", { name: "Search tasks" }).evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await iconButtonsNamed(view)).toEqual([]);
    await view.shot(`tracker-ready-${scheme}`);

    // Start the first task.
    await view.answer("start_task", { ok: null });
    await view.answer("app_status", { ok: { ...signedIn, tracking: true, task_id: "t1" } });
    await row(view, "Fix login page").getByRole("button", { name: "Start", exact: true }).click();
    await expect.poll(async () => (await view.callsOf("start_task")).map((c) => c.args)).toEqual([{ taskId: "t1", comment: null }]);
    await view.emit("tracker://tick", tick());
    await page.locator(".timer.running").waitFor();
    expect(await page.locator(".timer").textContent()).toBe("01:15:21");
    expect(await page.locator(".header-bottom").textContent()).toBe("TrackingToday 02:39:06");
    await view.shot(`tracker-tracking-${scheme}`);

    // Switch: the agent wants a comment for the task being left.
    await view.answer("start_task", { err: "comment_required" }, { ok: null });
    await row(view, "Write release notes").getByRole("button", { name: "Start", exact: true }).click();
    const form = page.getByRole("region", { name: "Stop comment" });
    await form.waitFor();
    expect(await form.getByText("WEB-1 - Fix login page").count()).toBe(1);
    const comment = form.getByRole("textbox");
    expect(await comment.evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("Reviewed the login flow with QA");
    await view.shot(`comment-${scheme}`);
    await form.getByRole("button", { name: "Save & switch" }).click();
    await form.waitFor({ state: "detached" });
    expect((await view.callsOf("start_task")).map((c) => c.args)).toEqual([
      { taskId: "t1", comment: null },
      { taskId: "t2", comment: null },
      { taskId: "t2", comment: "Reviewed the login flow with QA" },
    ]);
    await view.emit("tracker://tick", tick({ task_id: "t2", session_secs: 12 }));
    await page.locator(".task.active", { hasText: "Write release notes" }).waitFor();

    // A task's default note.
    await row(view, "Retire old banner").getByRole("button", { name: "Default note" }).click();
    const note = page.getByRole("dialog", { name: "Default note · WEB-3" });
    expect(await note.getByRole("textbox").evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.type("  Cleaning up the old campaign banner  ");
    expect(await note.getByText("35/500").count()).toBe(1);
    await view.shot(`default-note-${scheme}`);
    await page.keyboard.press("Escape");
    await note.waitFor({ state: "detached" });
    expect(await view.callsOf("set_default_note")).toEqual([]);

    // Settings, with an update found while a task runs.
    await view.answer("check_update", { ok: { version: "0.2.0", notes: "Fixes" } });
    await page.getByRole("button", { name: "Settings" }).click();
    const settings = page.getByRole("dialog", { name: "Settings" });
    expect(await settings.getByRole("combobox").evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await settings.getByText("3 waiting to upload").count()).toBe(1);
    await view.shot(`settings-${scheme}`);
    await settings.getByRole("button", { name: "Check for updates" }).click();
    const install = settings.getByRole("button", { name: "Install 0.2.0" });
    await install.waitFor();
    expect(await install.isDisabled()).toBe(true);
    await view.shot(`settings-update-${scheme}`);
    await settings.getByRole("button", { name: "Close" }).click();
    await settings.waitFor({ state: "detached" });
    // The focus goes back to where it was before the dialog.
    expect(await page.getByRole("button", { name: "Settings" }).evaluate((el) => el === document.activeElement)).toBe(true);

    // Banners: tracked time not saved, update, not responding, and a failed action.
    await view.answer("open_task", { err: "No web browser could be started." });
    await view.emit("store://save-failed", "Tallyweave cannot save your tracked time: the disk is full");
    await view.emit("update://available", { version: "0.2.0", notes: null });
    await view.emit("tracker://stalled");
    await row(view, "Crash on start").getByRole("button", { name: "View task detail" }).click();
    await page.getByText("No web browser could be started.").waitFor();
    expect(await page.locator(".banner").evaluateAll((b) => b.map((e) => e.className))).toEqual([
      "banner error",
      "banner error",
      "banner info",
      "banner error",
    ]);
    await page.getByText("Tallyweave cannot save your tracked time: the disk is full").waitFor();
    expect(await page.getByRole("button", { name: "Stop tracking to update" }).isDisabled()).toBe(true);
    await view.shot(`tracker-banners-${scheme}`);

    // The tray's Quit while records wait for room on the disk: the quit waits, and says why.
    const waits =
      "Tallyweave cannot quit yet: your tracked time is not saved, because the disk is full. " +
      "Free some space on the disk, then quit again.";
    await view.answer("quit_app", { err: waits });
    await view.emit("app://close-requested");
    await page.getByText(waits).waitFor();
    await view.shot(`tracker-quit-waits-${scheme}`);
    // Once what waited is saved, the text no longer holds and goes.
    await view.emit("store://save-failed", null);
    await page.getByText(waits).waitFor({ state: "detached" });
    expect(await page.getByText("Tallyweave cannot save your tracked time: the disk is full").count()).toBe(0);

    // Sign out from the settings (which load the status as they open: the
    // signed-out one is what the sign-out leaves).
    await view.answer("logout", "hold");
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Log out" }).click();
    await expect.poll(async () => (await view.callsOf("logout")).length).toBe(1);
    await view.answer("app_status", { ok: { ...signedIn, logged_in: false } });
    await view.release("logout", { ok: null });
    await page.getByText("Welcome back").waitFor();
    expect(await page.locator("p.error").count()).toBe(0);
    expect(await view.callsOf("logout")).toHaveLength(1);
  });
});

describe.each(["light", "dark"] as const)("always-on mode, %s", (scheme) => {
  it("the disclosure, the folded task list, an attached task, the close, the pause and the log-out question", async () => {
    // The browser keeps local storage between tests: one workspace per scheme.
    const status = { ...alwaysOn, workspace: `harbour-${scheme}` };
    const view = await session.open({
      colorScheme: scheme,
      script: {
        app_status: [{ ok: status }],
        list_tasks: [{ ok: taskList() }],
        default_notes: [{ ok: {} }],
        hide_main: [{ ok: null }],
      },
    });
    const { page } = view;
    await page.getByText("Tracking automatically").waitFor();
    await page.getByRole("button", { name: "Got it" }).waitFor();
    await view.emit("tracker://tick", tick({ task_id: null, today_secs: 12_601, comment_required: false }));
    await page.getByText("Pause tracking").waitFor();
    expect(await iconButtonsNamed(view)).toEqual([]);
    await view.shot(`always-on-${scheme}`);

    await page.getByRole("button", { name: "Got it" }).click();
    expect(await page.evaluate((key) => localStorage.getItem(key), `always-on-disclosure:harbour-${scheme}`)).toBe("seen");
    const toggle = page.getByRole("button", { name: "Log time to a task (optional)" });
    await toggle.click();
    expect(await toggle.getAttribute("aria-expanded")).toBe("true");
    await page.getByText("Inbox review").waitFor();
    expect(await page.getByRole("button", { name: "Default note" }).count()).toBe(0);
    await view.shot(`always-on-tasks-${scheme}`);

    await view.answer("start_task", { ok: null });
    await row(view, "Crash on start").getByRole("button", { name: "Start", exact: true }).click();
    await view.emit("tracker://tick", tick({ task_id: "t4", today_secs: 12_650, comment_required: false }));
    await page.getByText("Working on").waitFor();
    await view.shot(`always-on-task-${scheme}`);

    // Closing the window hides it in this mode.
    await view.emit("app://window-close");
    await expect.poll(async () => (await view.callsOf("hide_main")).length).toBe(1);
    expect(await view.callsOf("quit_app")).toEqual([]);

    // Paused by the user.
    await view.answer("app_status", { ok: { ...status, tracking: false, paused: true } });
    await view.emit("tracker://tick", tick({ tracking: false, task_id: null, comment_required: false }));
    await view.emit("tracker://stopped");
    await page.getByRole("button", { name: "Resume tracking" }).waitFor();
    await view.shot(`always-on-paused-${scheme}`);

    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("button", { name: "Log out" }).click();
    await page.getByText("Logging out stops tracking.", { exact: false }).waitFor();
    await view.shot(`settings-logout-${scheme}`);
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    expect(await view.callsOf("logout")).toEqual([]);
  });
});

describe("keyboard", () => {
  it("keeps Tab inside a dialog, and a note stops taking input at 550 characters", async () => {
    const view = await session.open({
      script: { app_status: [{ ok: signedIn }], list_tasks: [{ ok: taskList() }], default_notes: [{ ok: {} }] },
    });
    const { page } = view;
    await page.getByText("Inbox review").waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    const inside = () => dialog.evaluate((el) => el.contains(document.activeElement));
    for (let i = 0; i < 12; i += 1) {
      await page.keyboard.press("Tab");
      expect(await inside()).toBe(true);
    }
    for (let i = 0; i < 3; i += 1) {
      await page.keyboard.press("Shift+Tab");
      expect(await inside()).toBe(true);
    }
    await page.keyboard.press("Escape");

    await row(view, "Inbox review").getByRole("button", { name: "Default note" }).click();
    const note = page.getByRole("dialog", { name: "Default note" });
    await page.keyboard.type(`${" ".repeat(20)}${"x".repeat(540)}`);
    expect((await note.getByRole("textbox").inputValue()).length).toBe(550);
    expect(await note.getByText("530/500").count()).toBe(1);
    await note.getByRole("button", { name: "Save default note" }).click();
    await note.getByText("Note too long (max 500 characters).").waitFor();
    expect(await view.callsOf("set_default_note")).toEqual([]);
  });
});

describe("tooltips", () => {
  it("go with the state they describe, and the next row's button takes a click where one sat", async () => {
    const view = await session.open({
      script: {
        app_status: [{ ok: signedIn }],
        list_tasks: [{ ok: taskList() }],
        default_notes: [{ ok: {} }],
        start_task: [{ ok: null }],
      },
    });
    const { page } = view;
    await page.getByText("Inbox review").waitFor();
    // Every tooltip is the page's own: a native one would be the toolkit's to keep.
    expect(await page.locator("[title]").count()).toBe(0);
    const startOf = (title: string) => row(view, title).getByRole("button", { name: "Start", exact: true });
    const first = startOf("Fix login page");
    const next = startOf("Write release notes");

    await first.hover();
    await expect.poll(async () => (await shownTooltip(page))?.text).toBe("Start");
    const sat = (await shownTooltip(page))!.box;
    // Where it sits, it covers the next row's button.
    const spot = overlapCentre(sat, (await next.boundingBox())!);
    expect(spot).not.toBeNull();
    // While it shows, the pointer finds the button under it, not the tooltip.
    const under = await page.evaluate(({ x, y }) => {
      const found = document.elementFromPoint(x, y);
      return found?.closest(".task")?.textContent ?? `<${found?.className}>`;
    }, spot!);
    expect(under).toContain("Write release notes");
    await view.shot("tooltip-light");

    await view.answer("app_status", { ok: { ...signedIn, tracking: true, task_id: "t1" } });
    await first.click();
    await expect.poll(async () => (await view.callsOf("start_task")).map((c) => c.args)).toEqual([{ taskId: "t1", comment: null }]);
    await view.emit("tracker://tick", tick({ session_secs: 3, comment_required: false }));
    const stop = row(view, "Fix login page").getByRole("button", { name: "Stop", exact: true });
    await stop.waitFor();
    expect(await shownTooltip(page)).toBeNull();

    await page.mouse.click(spot!.x, spot!.y);
    await expect.poll(async () => (await view.callsOf("start_task")).map((c) => c.args)).toEqual([
      { taskId: "t1", comment: null },
      { taskId: "t2", comment: null },
    ]);

    // A state that changes with no press (the agent stopped on its own) takes its tooltip along.
    await stop.hover();
    await expect.poll(async () => (await shownTooltip(page))?.text).toBe("Stop");
    await view.emit("tracker://tick", tick({ tracking: false, task_id: null, session_secs: 0 }));
    await first.waitFor();
    await expect.poll(() => shownTooltip(page)).toBeNull();
  });
});

describe.each(["light", "dark"] as const)("the settings dialog, %s", (scheme) => {
  it("wraps the longest address the service can be shown pointing to, its buttons in the window", async () => {
    // As the agent shows an address: cut after 300 characters, the cut marked.
    const address = `https://api.moved.example/${"a1b2c3d4e5".repeat(28)}`.slice(0, 300) + "...";
    const view = await session.open({
      colorScheme: scheme,
      script: {
        app_status: [{ ok: { ...signedIn, redirected_to: address } }],
        list_tasks: [{ ok: taskList() }],
        default_notes: [{ ok: {} }],
      },
    });
    const { page } = view;
    await page.getByText("Inbox review").waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    await dialog.getByText(address, { exact: false }).waitFor();
    const viewport = page.viewportSize()!;
    const inside = (b: Box | null) =>
      b !== null && b.x >= 0 && b.y >= 0 && b.x + b.width <= viewport.width && b.y + b.height <= viewport.height;
    expect(inside(await dialog.boundingBox())).toBe(true);
    // Nothing is pushed out of the dialog's own box, across or down.
    expect(
      await dialog.evaluate((el) => ({ across: el.scrollWidth > el.clientWidth, down: el.scrollHeight > el.clientHeight })),
    ).toEqual({ across: false, down: false });
    const buttons = await dialog.getByRole("button").all();
    expect(buttons.length).toBeGreaterThan(3);
    for (const button of buttons) {
      expect(inside(await button.boundingBox()), (await button.textContent()) ?? "").toBe(true);
    }
    await view.shot(`settings-redirected-${scheme}`);
  });

  it("keeps its size and place when an action's answer or failure shows", async () => {
    const view = await session.open({
      colorScheme: scheme,
      script: {
        app_status: [{ ok: { ...signedIn, tracking: true, task_id: "t1" } }],
        list_tasks: [{ ok: taskList() }],
        default_notes: [{ ok: {} }],
        flush_now: [{ ok: 3 }, { err: "The server cannot be reached." }],
        set_reminder: [{ ok: null }],
        check_update: [{ ok: { version: "0.2.0", notes: null } }],
      },
    });
    const { page } = view;
    await page.getByText("Inbox review").waitFor();
    await page.getByRole("button", { name: "Settings" }).click();
    const dialog = page.getByRole("dialog", { name: "Settings" });
    const box = () => dialog.boundingBox();
    const before = await box();

    const steps: [string, string][] = [
      ["Sync now", "Uploaded 3 item(s)."],
      ["Sync now", "The server cannot be reached."],
      ["Save", "Reminder saved."],
      ["Check for updates", "Stop tracking to install the update."],
    ];
    for (const [action, line] of steps) {
      await dialog.getByRole("button", { name: action, exact: true }).click();
      await dialog.getByText(line).waitFor();
      expect(await box(), `after ${action}: ${line}`).toEqual(before);
    }
    await view.shot(`settings-message-${scheme}`);
  });
});
