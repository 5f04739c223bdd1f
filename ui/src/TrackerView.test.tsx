import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SaveFailureContext, useSaveFailureEvents } from "./saveFailure";
import { installFakeBridge, type FakeBridge, type Reply } from "./testing/fakeBridge";
import { bigCatalogue, GROUPS, makeTask, taskList } from "./testing/catalogue";
import { makeStatus } from "./testing/fixtures";
import { SETTINGS_REFRESH_MS, TrackerView } from "./TrackerView";
import type { AppStatus, TickPayload } from "./types";

const signedIn = makeStatus({ logged_in: true, email: "ann@example.com", workspace: "north" });

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.answer("list_tasks", { ok: taskList() });
  bridge.answer("default_notes", { ok: {} });
  window.localStorage.clear();
});
afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
});

/** What the page's root gives the view: the save failure it last heard. */
function PageState({ children }: { children: ReactNode }) {
  const failure = useSaveFailureEvents();
  return <SaveFailureContext.Provider value={failure}>{children}</SaveFailureContext.Provider>;
}

function renderTracker(over: Partial<AppStatus> = {}) {
  const refreshStatus = vi.fn(() => Promise.resolve());
  const onSignedOut = vi.fn();
  let status: AppStatus = { ...signedIn, ...over };
  const element = () => (
    <PageState>
      <TrackerView status={status} refreshStatus={refreshStatus} onSignedOut={onSignedOut} />
    </PageState>
  );
  const view = render(element());
  return {
    refreshStatus,
    onSignedOut,
    unmount: view.unmount,
    setStatus(next: Partial<AppStatus>) {
      status = { ...status, ...next };
      view.rerender(element());
    },
  };
}

/** Renders the view and waits until the catalogue's notes are in. */
async function renderLoaded(over: Partial<AppStatus> = {}) {
  const view = renderTracker(over);
  await waitFor(() => expect(bridge.callsOf("default_notes")).toHaveLength(1));
  await settle();
  return view;
}

function tick(over: Partial<TickPayload>) {
  const payload: TickPayload = { tracking: true, task_id: "t1", session_secs: 75, today_secs: 3600, comment_required: true, ...over };
  act(() => bridge.emit("tracker://tick", payload));
}

/** Lets pending answers and the effects that follow them run. */
async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

/** The task row showing `title` (the timer card may show the same title). */
const row = (title: string) =>
  screen
    .getAllByText(title)
    .map((element) => element.closest(".task"))
    .find((found) => found !== null) as HTMLElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const timer = () => document.querySelector(".timer") as HTMLElement;
const statusDot = () => document.querySelector(".status-dot") as HTMLElement;
const banners = () => Array.from(document.querySelectorAll(".banner")).map((b) => [b.className, b.textContent]);
const visibleTitles = () => Array.from(document.querySelectorAll(".task .truncate")).map((e) => e.textContent);

describe("when the view first shows", () => {
  it("draws the header, the card from the status, the catalogue and the footer", async () => {
    bridge.answer("default_notes", { ok: { t2: "Release work" } });
    renderTracker({ tracking: true, task_id: "t1", session_secs: 3661, today_secs: 7322 });
    expect(screen.getByText("Loading tasks...").className).toBe("muted center");
    await screen.findByText("Inbox review");

    expect(screen.getByText("ann@example.com").className).toBe("muted small grow truncate");
    const settings = button("Settings");
    expect([settings.dataset.tooltip, settings.className]).toEqual(["Settings", "icon"]);
    expect(timer().textContent).toBe("01:01:01");
    expect(timer().className).toBe("timer running");
    expect(document.querySelector(".current")!.textContent).toBe("WEB-1Fix login page");
    expect(statusDot().textContent).toBe("Tracking");
    expect(statusDot().className).toBe("status-dot running");
    expect(document.querySelector(".header-bottom")!.textContent).toBe("TrackingToday 02:02:02");
    expect(screen.getByText("Version 0.1.1").className).toBe("footer muted small");

    expect(bridge.calls.map((c) => c.cmd)).toEqual(["list_tasks", "default_notes"]);
    expect(bridge.callsOf("default_notes")[0]!.args).toEqual({ taskIds: ["t1", "t2", "t3", "t4", "t5", "t6"] });
    expect(document.activeElement).toBe(screen.getByRole("searchbox", { name: "Search tasks" }));
    expect(screen.getAllByRole("button", { pressed: false }).map((b) => b.textContent)).toEqual(["To do", "In progress", "Done"]);
    expect(button("All").className).toBe("chip active");
    expect(screen.getByText("(6 tasks)").className).toBe("muted small");
    expect(visibleTitles()).toEqual([
      "Fix login page",
      "Write release notes",
      "Retire old banner",
      "Crash on start",
      "Untitled chore",
      "Inbox review",
    ]);
    expect(within(row("Fix login page")).getByRole("button", { name: "Stop" })).toBeTruthy();
    expect(row("Fix login page").className).toBe("task active");
    expect(row("Write release notes").className).toBe("task");
  });

  it("lays a task row out with its key, note marker, tooltip and icon buttons", async () => {
    bridge.answer("default_notes", { ok: { t1: "Daily review" } });
    await renderLoaded();
    const first = within(row("Fix login page"));
    const text = first.getByRole("button", { name: /Fix login page/ });
    expect(text.className).toBe("task-text");
    expect(text.dataset.tooltip).toBe("Status: To do\nPriority: high\nUsers see a blank page.");
    expect(first.getByText("WEB-1").className).toBe("key");
    expect(first.getByText("Note").dataset.tooltip).toBe("Daily review");
    for (const name of ["Start", "Default note", "View task detail"]) {
      const icon = first.getByRole("button", { name }) as HTMLButtonElement;
      expect(icon.dataset.tooltip).toBe(name);
      expect(icon.className).toContain("icon");
    }
    // No key, no badge; no note, no marker.
    expect(within(row("Untitled chore")).queryByText("Note")).toBeNull();
    expect(row("Untitled chore").querySelector(".key")).toBeNull();
  });

  it("takes the tick from the status only once; afterwards only ticks move it", async () => {
    const { setStatus } = await renderLoaded({ tracking: false, session_secs: 42 });
    expect(timer().textContent).toBe("00:00:42");
    setStatus({ tracking: true, task_id: "t2", session_secs: 999 });
    expect(timer().textContent).toBe("00:00:42");
    tick({ task_id: "t2", session_secs: 61 });
    expect(timer().textContent).toBe("00:01:01");
    expect(row("Write release notes").className).toBe("task active");
  });
});

describe("task-required card", () => {
  it.each([
    ["a known task", { tracking: true, task_id: "t1" }, "WEB-1Fix login page", "Tracking"],
    ["a task without a key", { tracking: true, task_id: "t5" }, "NoneUntitled chore", "Tracking"],
    ["a task not in the list", { tracking: true, task_id: "gone" }, "Tracking", "Tracking"],
    ["nothing running", { tracking: false, task_id: null }, "Select a task to start work", "Ready"],
  ])("with %s", async (_name, state, line, dot) => {
    await renderLoaded();
    tick(state);
    expect(document.querySelector(".current")!.textContent).toBe(line);
    expect(statusDot().textContent).toBe(dot);
  });

  it("keeps the last session's time in the plain style after a stop and offers the refresh instead", async () => {
    bridge.answer("list_tasks", { ok: taskList() }, "hold");
    await renderLoaded({ tracking: true, task_id: "t1" });
    expect(button("Stop tracking").className).toBe("icon stop");
    tick({ tracking: false, task_id: null, session_secs: 125 });
    expect(timer().textContent).toBe("00:02:05");
    expect(timer().className).toBe("timer");
    const refresh = button("Refresh tasks");
    expect(refresh.dataset.tooltip).toBe("Refresh tasks");
    fireEvent.click(refresh);
    expect(refresh.disabled).toBe(true);
    await act(async () => bridge.release("list_tasks", { ok: taskList() }));
    await waitFor(() => expect(refresh.disabled).toBe(false));
    expect(bridge.callsOf("list_tasks")).toHaveLength(2);
  });
});

describe("filters, search and groups", () => {
  it("narrows by chip and search, and says when nothing is left", async () => {
    await renderLoaded();
    fireEvent.click(button("To do"));
    expect(button("To do").className).toBe("chip active");
    expect(button("To do").getAttribute("aria-pressed")).toBe("true");
    expect(visibleTitles()).toEqual(["Fix login page", "Crash on start"]);
    expect(screen.getByText("(2 tasks)")).toBeTruthy();

    const search = screen.getByRole("searchbox", { name: "Search tasks" });
    expect((search as HTMLInputElement).placeholder).toBe("Search tasks...");
    fireEvent.change(search, { target: { value: "  CRASH " } });
    expect(visibleTitles()).toEqual(["Crash on start"]);
    expect(screen.getByText("(1 tasks)")).toBeTruthy();
    fireEvent.submit(search.closest("form")!);

    fireEvent.change(search, { target: { value: "nothing like it" } });
    const empty = screen.getByText("No tasks found").closest(".empty")!;
    expect(empty.textContent).toBe("No tasks foundThis view does not contain any tasks at the moment.");
    expect(screen.getByText("(0 tasks)")).toBeTruthy();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(["list_tasks", "default_notes"]);
  });

  it("folds groups; the only visible group is always open, and a click on it is kept for later", async () => {
    await renderLoaded();
    const head = () => screen.getByRole("button", { name: /Mobile App/ });
    expect(head().getAttribute("aria-expanded")).toBe("true");
    expect(head().textContent).toBe("Mobile App2");
    fireEvent.click(head());
    expect(head().getAttribute("aria-expanded")).toBe("false");
    expect(visibleTitles()).not.toContain("Crash on start");

    const search = screen.getByRole("searchbox");
    fireEvent.change(search, { target: { value: "mobile" } });
    expect(head().getAttribute("aria-expanded")).toBe("true");
    expect(visibleTitles()).toEqual(["Crash on start", "Untitled chore"]);
    // Shown open, so a click stores "collapsed" ...
    fireEvent.click(head());
    expect(head().getAttribute("aria-expanded")).toBe("true");
    // ... which shows once other groups are visible again.
    fireEvent.change(search, { target: { value: "" } });
    expect(head().getAttribute("aria-expanded")).toBe("false");
  });
});

describe("the comment protocol", () => {
  it("starts a task, then refreshes; the running task's text stops it", async () => {
    bridge.answer("start_task", { ok: null });
    bridge.answer("stop_task", { ok: null });
    const { refreshStatus } = await renderLoaded();
    fireEvent.click(within(row("Write release notes")).getByRole("button", { name: "Start" }));
    await waitFor(() => expect(refreshStatus).toHaveBeenCalledOnce());
    expect(bridge.callsOf("start_task")[0]!.args).toEqual({ taskId: "t2", comment: null });

    tick({ task_id: "t2" });
    fireEvent.click(within(row("Write release notes")).getByRole("button", { name: /Write release notes/ }));
    await waitFor(() => expect(refreshStatus).toHaveBeenCalledTimes(2));
    expect(bridge.callsOf("stop_task")[0]!.args).toEqual({ comment: null });
  });

  it("asks for a comment on a refused switch, names the task being left, and repeats the switch with it", async () => {
    bridge.answer("default_notes", { ok: { t1: "Login work", t2: "Notes work" } });
    bridge.answer("start_task", { err: "comment_required" }, { ok: null });
    const { refreshStatus } = await renderLoaded({ tracking: true, task_id: "t1" });
    fireEvent.click(within(row("Write release notes")).getByRole("button", { name: "Start" }));

    const form = await screen.findByRole("region", { name: "Stop comment" });
    expect(within(form).getByText("WEB-1 - Fix login page")).toBeTruthy();
    const text = within(form).getByRole("textbox") as HTMLTextAreaElement;
    expect(text.value).toBe("Login work");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(refreshStatus).not.toHaveBeenCalled();

    fireEvent.change(text, { target: { value: " Reviewed the login flow " } });
    fireEvent.click(within(form).getByRole("button", { name: "Save & switch" }));
    await waitFor(() => expect(screen.queryByRole("region", { name: "Stop comment" })).toBeNull());
    expect(bridge.callsOf("start_task").map((c) => c.args)).toEqual([
      { taskId: "t2", comment: null },
      { taskId: "t2", comment: "Reviewed the login flow" },
    ]);
    expect(refreshStatus).toHaveBeenCalledOnce();
  });

  it("turns each refusal into its kind, keeping the text; Keep tracking sends nothing", async () => {
    bridge.answer("stop_task", { err: "comment_required" });
    bridge.answer("quit_app", { err: "comment_required" });
    bridge.answer("start_task", { err: "comment_required" });
    await renderLoaded({ tracking: true, task_id: "t1" });

    fireEvent.click(button("Stop tracking"));
    const form = await screen.findByRole("region", { name: "Stop comment" });
    const confirm = () => within(form).getAllByRole("button").at(-1)!.textContent;
    expect(confirm()).toBe("Save & stop");
    fireEvent.change(within(form).getByRole("textbox"), { target: { value: "half" } });

    act(() => bridge.emit("app://close-requested"));
    await waitFor(() => expect(confirm()).toBe("Save & quit"));
    act(() => bridge.emit("tray://stop"));
    await waitFor(() => expect(confirm()).toBe("Save & stop"));
    fireEvent.click(within(row("Crash on start")).getByRole("button", { name: "Start" }));
    await waitFor(() => expect(confirm()).toBe("Save & switch"));
    expect((within(form).getByRole("textbox") as HTMLTextAreaElement).value).toBe("half");

    const before = bridge.calls.length;
    fireEvent.click(within(form).getByRole("button", { name: "Keep tracking" }));
    expect(screen.queryByRole("region", { name: "Stop comment" })).toBeNull();
    expect(bridge.calls).toHaveLength(before);
  });

  it("repeats a quit with the comment, and shows a failed repeat in the form, not the banner", async () => {
    bridge.answer("quit_app", { err: "comment_required" }, { err: "sqlite: disk is full" }, { ok: null });
    await renderLoaded({ tracking: true, task_id: "t1" });
    act(() => bridge.emit("app://close-requested"));
    const form = await screen.findByRole("region", { name: "Stop comment" });
    fireEvent.change(within(form).getByRole("textbox"), { target: { value: "Wrapping up" } });
    fireEvent.click(within(form).getByRole("button", { name: "Save & quit" }));
    expect((await within(form).findByRole("alert")).textContent).toBe("sqlite: disk is full");
    expect(document.querySelector(".banner")).toBeNull();
    fireEvent.click(within(form).getByRole("button", { name: "Save & quit" }));
    await waitFor(() => expect(bridge.callsOf("quit_app")).toHaveLength(3));
    expect(bridge.callsOf("quit_app").map((c) => c.args)).toEqual([
      { comment: null },
      { comment: "Wrapping up" },
      { comment: "Wrapping up" },
    ]);
  });

  it("closes the form when a stop succeeds without a comment meanwhile", async () => {
    bridge.answer("stop_task", { err: "comment_required" }, { ok: null });
    await renderLoaded({ tracking: true, task_id: "t1" });
    fireEvent.click(button("Stop tracking"));
    await screen.findByRole("region", { name: "Stop comment" });
    act(() => bridge.emit("tray://stop"));
    await waitFor(() => expect(screen.queryByRole("region", { name: "Stop comment" })).toBeNull());
  });

  it("names an unknown running task generically, and offers no default without a task id", async () => {
    bridge.answer("stop_task", { err: "comment_required" });
    await renderLoaded({ tracking: true, task_id: "elsewhere" });
    fireEvent.click(button("Stop tracking"));
    const form = await screen.findByRole("region", { name: "Stop comment" });
    expect(within(form).getByText("Current task")).toBeTruthy();
    expect(within(form).queryByRole("button", { name: "Save as default" })).toBeTruthy();
    tick({ task_id: null });
    expect(within(form).queryByRole("button", { name: "Save as default" })).toBeNull();
  });

  it("marks the task's row once the form saves its text as the default", async () => {
    bridge.answer("stop_task", { err: "comment_required" });
    bridge.answer("set_default_note", { ok: null });
    await renderLoaded({ tracking: true, task_id: "t1" });
    fireEvent.click(button("Stop tracking"));
    const form = await screen.findByRole("region", { name: "Stop comment" });
    fireEvent.change(within(form).getByRole("textbox"), { target: { value: "Stand-up" } });
    fireEvent.click(within(form).getByRole("button", { name: "Save as default" }));
    expect((await within(row("Fix login page")).findByText("Note")).dataset.tooltip).toBe("Stand-up");
  });

  it.each([
    ["an ordinary refusal", "Please sign in first."],
    ["a near miss of the comment text", "Comment_required"],
    ["the comment text with a space", "comment_required "],
  ])("shows %s in the error banner, and the next action clears it", async (_name, text) => {
    bridge.answer("start_task", { err: text }, { ok: null });
    await renderLoaded();
    fireEvent.click(within(row("Fix login page")).getByRole("button", { name: "Start" }));
    const banner = await screen.findByRole("alert");
    expect([banner.className, banner.textContent]).toEqual(["banner error", text]);
    expect(screen.queryByRole("region", { name: "Stop comment" })).toBeNull();
    fireEvent.click(within(row("Fix login page")).getByRole("button", { name: "Start" }));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
  });
});

describe("window, tray and agent events", () => {
  it.each([
    ["task_required", ["app_status", "quit_app"]],
    ["always_on", ["app_status", "hide_main"]],
  ])("closing the window in the mode of that moment (%s)", async (mode, commands) => {
    bridge.answer("app_status", { ok: { ...signedIn, tracking_mode: mode } });
    bridge.answer("quit_app", { ok: null });
    bridge.answer("hide_main", { ok: null });
    // The view was drawn in the other mode: the fresh status decides.
    await renderLoaded({ tracking_mode: mode === "always_on" ? "task_required" : "always_on", tasks_enabled: true });
    const before = bridge.calls.length;
    act(() => bridge.emit("app://window-close"));
    await waitFor(() => expect(bridge.calls.slice(before).map((c) => c.cmd)).toEqual(commands));
    if (mode === "task_required") expect(bridge.callsOf("quit_app")[0]!.args).toEqual({ comment: null });
  });

  it("says why a quit from the tray must wait, beside the save failure it waits for", async () => {
    const waits =
      "Tallyweave cannot quit yet: your tracked time is not saved, because the disk is full. " +
      "Free some space on the disk, then quit again.";
    bridge.answer("quit_app", { err: waits });
    await renderLoaded({ tracking_mode: "always_on" });
    act(() => bridge.emit("store://save-failed", "Tallyweave cannot save your tracked time: the disk is full"));
    act(() => bridge.emit("app://close-requested"));
    await waitFor(() => expect(screen.getAllByRole("alert").map((a) => a.textContent)).toContain(waits));
    expect(bridge.callsOf("quit_app")[0]!.args).toEqual({ comment: null });
  });

  it("refreshes on stopped, policy and outbox events, and signs out on a lost sign-in", async () => {
    const { refreshStatus, onSignedOut } = await renderLoaded();
    for (const event of ["tracker://stopped", "policy://changed", "outbox://changed"]) act(() => bridge.emit(event));
    expect(refreshStatus).toHaveBeenCalledTimes(3);
    act(() => bridge.emit("auth://lost"));
    expect(onSignedOut).toHaveBeenCalledWith("Your session has expired. Please sign in again.");
  });

  it("ends its subscriptions when it goes away", async () => {
    const { refreshStatus, unmount } = await renderLoaded();
    unmount();
    const before = bridge.calls.length;
    for (const event of ["tracker://stopped", "tray://stop", "app://close-requested", "app://window-close"]) {
      bridge.emit(event);
    }
    fireEvent.focus(window);
    await settle();
    expect(refreshStatus).not.toHaveBeenCalled();
    expect(bridge.calls).toHaveLength(before);
  });

  it("opens a task's page", async () => {
    bridge.answer("open_task", { ok: null }, { err: "No browser could be started." });
    await renderLoaded();
    const info = within(row("Crash on start")).getByRole("button", { name: "View task detail" });
    fireEvent.click(info);
    await waitFor(() => expect(bridge.callsOf("open_task")).toHaveLength(1));
    expect(bridge.callsOf("open_task")[0]!.args).toEqual({ taskId: "t4" });
    fireEvent.click(info);
    expect((await screen.findByRole("alert")).textContent).toBe("No browser could be started.");
  });
});

// Native puts off a quit or a sign-out while records of tracked time wait
// to be saved, and says so in its answer; the page hears "store://save-failed"
// null once they are saved. The two travel apart: either may come first.
describe("a quit or sign-out put off until tracked time is saved", () => {
  const FULL = "Tallyweave cannot save your tracked time: the disk is full";
  const QUIT =
    "Tallyweave cannot quit yet: your tracked time is not saved, because the disk is full. " +
    "Free some space on the disk, then quit again.";
  const SIGN_OUT =
    "Tallyweave cannot sign you out yet: your tracked time is not saved, because the disk is full. " +
    "Free some space on the disk, then sign out again.";
  // Every error line on the page, the dialog's included.
  const alerts = () => Array.from(document.querySelectorAll('[role="alert"]')).map((a) => a.textContent);

  interface Place {
    command: "quit_app" | "logout";
    text: string;
    status: Partial<AppStatus>;
    /** What the command answers before the one put off. */
    before: Reply[];
    ask: () => Promise<void>;
  }
  const openSettings = () => fireEvent.click(button("Settings"));
  const places: [string, Place][] = [
    [
      "the tray's Quit",
      {
        command: "quit_app",
        text: QUIT,
        status: {},
        before: [],
        ask: async () => {
          act(() => bridge.emit("app://close-requested"));
        },
      },
    ],
    [
      "Save & quit in the comment form",
      {
        command: "quit_app",
        text: QUIT,
        status: { tracking: true, task_id: "t1" },
        before: [{ err: "comment_required" }],
        ask: async () => {
          act(() => bridge.emit("app://close-requested"));
          const form = await screen.findByRole("region", { name: "Stop comment" });
          fireEvent.change(within(form).getByRole("textbox"), { target: { value: "Done" } });
          fireEvent.click(within(form).getByRole("button", { name: "Save & quit" }));
        },
      },
    ],
    [
      "the settings' Log out",
      {
        command: "logout",
        text: SIGN_OUT,
        status: {},
        before: [],
        ask: async () => {
          openSettings();
          fireEvent.click(button("Log out"));
        },
      },
    ],
    [
      "the settings' Log out anyway",
      {
        command: "logout",
        text: SIGN_OUT,
        status: { tracking_mode: "always_on" },
        before: [],
        ask: async () => {
          openSettings();
          fireEvent.click(button("Log out"));
          fireEvent.click(button("Log out anyway"));
        },
      },
    ],
  ];

  it.each(places)("%s: the answer goes the moment the records are saved", async (_name, place) => {
    bridge.answer(place.command, ...place.before, { err: place.text });
    await renderLoaded(place.status);
    act(() => bridge.emit("store://save-failed", FULL));
    await place.ask();
    await waitFor(() => expect(alerts()).toContain(place.text));

    act(() => bridge.emit("store://save-failed", null));
    expect(alerts()).toEqual([]);
    // Forgotten, not hidden: a later failure does not bring it back.
    act(() => bridge.emit("store://save-failed", FULL));
    await settle();
    expect(alerts()).toEqual([FULL]);
  });

  it.each(places)("%s: an answer that comes after the records were saved never shows", async (_name, place) => {
    bridge.answer(place.command, ...place.before, "hold");
    await renderLoaded(place.status);
    act(() => bridge.emit("store://save-failed", FULL));
    await place.ask();
    await waitFor(() => expect(bridge.callsOf(place.command)).toHaveLength(place.before.length + 1));

    act(() => bridge.emit("store://save-failed", null));
    await act(async () => bridge.release(place.command, { err: place.text }));
    await settle();
    expect(alerts()).toEqual([]);
    act(() => bridge.emit("store://save-failed", FULL));
    await settle();
    expect(alerts()).toEqual([FULL]);
  });

  it("leaves other failures of a sign-out standing when saving works again", async () => {
    const notRemoved = "Signing out did not complete: the stored sign-in could not be removed from this computer.";
    bridge.answer("logout", { err: notRemoved });
    await renderLoaded();
    act(() => bridge.emit("store://save-failed", FULL));
    openSettings();
    fireEvent.click(button("Log out"));
    await waitFor(() => expect(alerts()).toEqual([FULL, notRemoved]));
    act(() => bridge.emit("store://save-failed", null));
    await settle();
    expect(alerts()).toEqual([notRemoved]);
  });
});

describe("not responding", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
  });

  async function advance(ms: number) {
    await act(async () => {
      vi.advanceTimersByTime(ms);
    });
  }

  const stalled = () => screen.queryByText("Tallyweave stopped responding, so time is not being recorded.") !== null;

  it("says so at the first check more than 15 s after the last tick, and a tick clears it at once", async () => {
    await renderLoaded({ tracking: true, task_id: "t1" });
    await advance(15_000);
    expect(stalled()).toBe(false);
    await advance(5_000);
    expect(stalled()).toBe(true);
    expect(statusDot().textContent).toBe("Not responding");
    expect(statusDot().className).toBe("status-dot");
    const banner = screen.getByRole("alert");
    expect(banner.className).toBe("banner error");
    expect(within(banner).getByRole("button", { name: "Restart" }).className).toBe("primary");

    tick({});
    expect(stalled()).toBe(false);
    expect(statusDot().className).toBe("status-dot running");
  });

  it("counts from a window focus too, and a focus does not clear a stall already seen", async () => {
    await renderLoaded();
    await advance(14_000);
    fireEvent.focus(window);
    await advance(6_000);
    expect(stalled()).toBe(false);
    await advance(10_000);
    expect(stalled()).toBe(true);
    fireEvent.focus(window);
    expect(stalled()).toBe(true);
  });

  it("follows the watchdog's stalled and resumed events, and Restart restarts", async () => {
    bridge.answer("restart_app", "hold");
    await renderLoaded();
    act(() => bridge.emit("tracker://stalled"));
    expect(stalled()).toBe(true);
    fireEvent.click(button("Restart"));
    expect(bridge.callsOf("restart_app")).toHaveLength(1);
    act(() => bridge.emit("tracker://resumed"));
    expect(stalled()).toBe(false);
  });
});

describe("always-on mode", () => {
  const alwaysOn = { tracking_mode: "always_on" };

  it.each([
    ["tracking with a known task", { tracking: true, task_id: "t1" }, {}, "Tracking automatically", "Time is logged to the task below", "Working onWEB-1Fix login pageStop task"],
    ["tracking with an unknown task", { tracking: true, task_id: "x" }, {}, "Tracking automatically", "Time is logged to the task below", "Working onSelected taskStop task"],
    ["tracking without a task", { tracking: true, task_id: null }, {}, "Tracking automatically", "Active · no task needed", "Pause tracking"],
    ["tracking without a task, no pausing", { tracking: true, task_id: null }, { allow_user_pause: false }, "Tracking automatically", "Active · no task needed", ""],
    ["paused", { tracking: false, task_id: null }, { paused: true }, "Paused", "Nothing is recorded until you resume", "Resume tracking"],
    ["about to start", { tracking: false, task_id: null }, {}, "Starting...", "Tracking starts on its own in a moment", ""],
  ])("card while %s", async (_name, state, status, dot, explanation, rows) => {
    await renderLoaded({ ...alwaysOn, ...status });
    tick({ today_secs: 5400, ...state });
    const card = document.querySelector(".timer-card.auto")!;
    expect(statusDot().textContent).toBe(dot);
    expect(card.querySelector(".auto-state .muted.small")!.textContent).toBe(explanation);
    expect(card.querySelector(".auto-today")!.textContent).toBe("Today01:30:00");
    expect(Array.from(card.querySelectorAll(".auto-task, .auto-actions")).map((r) => r.textContent).join("")).toBe(rows);
    expect(card.querySelector(".timer")).toBeNull();
  });

  it("detaches, pauses and resumes through the agent", async () => {
    bridge.answer("stop_task", { ok: null });
    bridge.answer("resume_tracking", { ok: null });
    const { refreshStatus } = renderTracker({ ...alwaysOn, paused: true, tracking: true, task_id: "t1" });
    await screen.findByText("Working on");
    fireEvent.click(button("Stop task"));
    await waitFor(() => expect(bridge.callsOf("stop_task")).toHaveLength(1));
    tick({ task_id: null });
    fireEvent.click(button("Pause tracking"));
    await waitFor(() => expect(bridge.callsOf("stop_task")).toHaveLength(2));
    tick({ tracking: false, task_id: null });
    fireEvent.click(button("Resume tracking"));
    await waitFor(() => expect(refreshStatus).toHaveBeenCalledTimes(3));
    expect(bridge.callsOf("resume_tracking")[0]!.args).toEqual({});
  });

  it("folds the task list behind a toggle, without note buttons and without taking the focus", async () => {
    renderTracker(alwaysOn);
    const toggle = button("Log time to a task (optional)");
    expect(toggle.className).toBe("tasks-toggle");
    expect(toggle.getAttribute("aria-expanded")).toBe("false");
    await settle();
    expect(screen.queryByText("Fix login page")).toBeNull();
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    expect(within(row("Fix login page")).queryByRole("button", { name: "Default note" })).toBeNull();
    expect(document.activeElement).not.toBe(screen.getByRole("searchbox"));
  });

  it.each([
    [{ workspace: "north", email: "ann@example.com" }, "always-on-disclosure:north"],
    [{ workspace: null, email: "ann@example.com" }, "always-on-disclosure:ann@example.com"],
    [{ workspace: null, email: null }, "always-on-disclosure:local"],
  ])("shows the disclosure until Got it, which is kept under its key (%j)", async (who, key) => {
    const { unmount } = renderTracker({ ...alwaysOn, ...who });
    expect(banners()[0]![0]).toBe("banner info");
    expect(banners()[0]![1]).toContain("Your organization records work time automatically while you are signed in.");
    fireEvent.click(button("Got it"));
    expect(banners()).toEqual([]);
    expect(window.localStorage.getItem(key)).toBe("seen");
    await settle();
    unmount();
    renderTracker({ ...alwaysOn, ...who });
    expect(screen.queryByRole("button", { name: "Got it" })).toBeNull();
    await settle();
  });

  it("raises the disclosure again for another workspace or on a switch to always-on, and keeps it on a switch back", async () => {
    window.localStorage.setItem("always-on-disclosure:north", "seen");
    const { setStatus } = renderTracker({ tracking_mode: "task_required" });
    expect(screen.queryByRole("button", { name: "Got it" })).toBeNull();
    setStatus(alwaysOn);
    expect(screen.queryByRole("button", { name: "Got it" })).toBeNull();
    setStatus({ workspace: "south" });
    expect(button("Got it")).toBeTruthy();
    setStatus({ tracking_mode: "task_required" });
    expect(button("Got it")).toBeTruthy();
    await settle();
  });
});

describe("banners", () => {
  it("stack in their order: disclosure, input, not responding, update, error", async () => {
    bridge.answer("list_tasks", { err: "The server cannot be reached." });
    renderTracker({ tracking_mode: "always_on", input_running: false });
    await screen.findByText("The server cannot be reached.");
    act(() => bridge.emit("tracker://stalled"));
    act(() => bridge.emit("update://available", { version: "0.2.0", notes: "Fixes" }));
    expect(banners().map(([cls]) => cls)).toEqual(["banner info", "banner warn", "banner error", "banner info", "banner error"]);
    const input = banners()[1]![1];
    expect(input).toBe("Keyboard and mouse activity cannot be read. Run sudo usermod -aG input $USER, then log out and back in.");
    expect(screen.getByText("sudo usermod -aG input $USER").tagName).toBe("CODE");
    expect(banners()[3]![1]).toBe("Version 0.2.0 is available.Install");
  });

  it("offers the update only when no task is tracked in task-required mode; it stays after a failed install", async () => {
    bridge.answer("install_update", { err: "Stop tracking before installing the update." });
    const { setStatus } = await renderLoaded({ tracking: true, task_id: "t1" });
    act(() => bridge.emit("update://available", { version: "0.2.0", notes: null }));
    const waiting = button("Stop tracking to update");
    expect(waiting.disabled).toBe(true);

    setStatus({ tracking_mode: "always_on" });
    fireEvent.click(button("Install"));
    expect((await screen.findByRole("alert")).textContent).toBe("Stop tracking before installing the update.");
    expect(screen.getByText("Version 0.2.0 is available.")).toBeTruthy();
    act(() => bridge.emit("update://available", { version: "0.2.1", notes: null }));
    expect(screen.getByText("Version 0.2.1 is available.")).toBeTruthy();
  });

  it("asks for screen recording on macOS and ignores a failure", async () => {
    bridge.answer("request_screen_recording", { err: "denied" }, { ok: true });
    const { refreshStatus } = await renderLoaded({ os: "macos", screen_recording: false, input_running: false });
    expect(banners()).toEqual([
      [
        "banner warn",
        "Screen Recording is off: screenshots and window titles cannot be captured. Turn it on, then restart Tallyweave.Allow",
      ],
    ]);
    fireEvent.click(button("Allow"));
    await settle();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(refreshStatus).not.toHaveBeenCalled();
    fireEvent.click(button("Allow"));
    await waitFor(() => expect(refreshStatus).toHaveBeenCalledOnce());
  });
});

describe("loading the task list", () => {
  // Two loads at once: the refresh button is disabled during a load, so the
  // second comes from a focus on a new day.
  async function twoLoads() {
    bridge.answer("list_tasks", "hold");
    renderTracker();
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(Date.now() + 86_400_000);
    fireEvent.focus(window);
    await waitFor(() => expect(bridge.callsOf("list_tasks")).toHaveLength(2));
  }
  const fresh = [{ ...GROUPS[0]!, tasks: [makeTask("n1", "NEW-1", "Fresh task", "todo")] }];

  it("keeps the newest load's answer when an older one arrives after it", async () => {
    await twoLoads();
    await act(async () => bridge.release("list_tasks", { ok: taskList(fresh) }, "newest"));
    await screen.findByText("Fresh task");
    await act(async () => bridge.release("list_tasks", { err: "stale failure" }, "oldest"));
    await settle();
    expect(screen.getByText("Fresh task")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
    expect(button("Refresh tasks").disabled).toBe(false);
    expect(bridge.callsOf("default_notes")).toHaveLength(1);
  });

  it("drops an older load's answer that arrives first, and waits for the newest", async () => {
    await twoLoads();
    await act(async () => bridge.release("list_tasks", { ok: taskList() }, "oldest"));
    await settle();
    expect(screen.queryByText("Fix login page")).toBeNull();
    expect(screen.getByText("Loading tasks...")).toBeTruthy();
    expect(button("Refresh tasks").disabled).toBe(true);
    await act(async () => bridge.release("list_tasks", { ok: taskList(fresh) }, "newest"));
    await screen.findByText("Fresh task");
    expect(bridge.callsOf("default_notes").map((c) => c.args)).toEqual([{ taskIds: ["n1"] }]);
  });

  it("keeps the last list on a failure, shows it as information while it comes from the cache, and clears it on success", async () => {
    bridge.answer(
      "list_tasks",
      { ok: taskList(GROUPS, true, "offline") },
      { err: "The server cannot be reached." },
      { ok: taskList(GROUPS.slice(0, 1)) },
    );
    bridge.answer("default_notes", { ok: { t1: "n" } }, { err: "sqlite: busy" }, { ok: {} });
    await renderLoaded();
    expect(screen.queryByRole("alert")).toBeNull();
    fireEvent.click(button("Refresh tasks"));
    const banner = await screen.findByRole("alert");
    expect([banner.className, banner.textContent]).toEqual(["banner info", "The server cannot be reached."]);
    expect(screen.getByText("Crash on start")).toBeTruthy();

    fireEvent.click(button("Refresh tasks"));
    // The new list shows with the old notes when only the notes fail.
    await waitFor(() => expect(screen.queryByText("Crash on start")).toBeNull());
    expect(screen.getByRole("alert").textContent).toBe("sqlite: busy");
    expect(screen.getByRole("alert").className).toBe("banner error");
    expect(within(row("Fix login page")).getByText("Note")).toBeTruthy();

    fireEvent.click(button("Refresh tasks"));
    await waitFor(() => expect(screen.queryByRole("alert")).toBeNull());
    expect(within(row("Fix login page")).queryByText("Note")).toBeNull();
  });

  it("reloads on a focus only on a new day; every focus refreshes the status", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2025, 11, 12, 23, 59));
    const { refreshStatus } = await renderLoaded();
    fireEvent.focus(window);
    await settle();
    expect(bridge.callsOf("list_tasks")).toHaveLength(1);
    expect(refreshStatus).toHaveBeenCalledOnce();
    vi.setSystemTime(new Date(2025, 11, 13, 0, 1));
    fireEvent.focus(window);
    await waitFor(() => expect(bridge.callsOf("list_tasks")).toHaveLength(2));
    expect(refreshStatus).toHaveBeenCalledTimes(2);
  });

  it("follows the catalogue switch: off empties and hides, on loads again", async () => {
    const { setStatus } = await renderLoaded({ tracking: true, task_id: "t1" });
    setStatus({ tasks_enabled: false });
    expect(screen.queryByRole("searchbox")).toBeNull();
    expect(button("Pause tracking").dataset.tooltip).toBe("Pause tracking");
    expect(document.querySelector(".current")!.textContent).toBe("Tracking");
    setStatus({ tasks_enabled: true });
    await waitFor(() => expect(row("Fix login page")).toBeTruthy());
    expect(bridge.callsOf("list_tasks")).toHaveLength(2);

    setStatus({ tracking_mode: "always_on" });
    fireEvent.click(button("Log time to a task (optional)"));
    setStatus({ tasks_enabled: false });
    expect(screen.queryByRole("button", { name: /Log time to a task/ })).toBeNull();
    setStatus({ tasks_enabled: true });
    expect(button("Log time to a task (optional)").getAttribute("aria-expanded")).toBe("false");
    await settle();
  });

  it("draws a large catalogue a screenful first and the rest in steps after it", async () => {
    bridge.answer("list_tasks", { ok: taskList(bigCatalogue(10, 40)) });
    renderTracker();
    await screen.findByText("(400 tasks)");
    const drawn = document.querySelectorAll(".task").length;
    expect(drawn).toBeGreaterThanOrEqual(60);
    expect(drawn).toBeLessThan(400);
    // Step by step: on a busy machine jsdom takes a while over 400 rows.
    await waitFor(() => expect(document.querySelectorAll(".task")).toHaveLength(400), { timeout: 15_000 });
    // A narrower view is drawn whole at once.
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "project 3" } });
    expect(document.querySelectorAll(".task")).toHaveLength(40);
  });

  it("does not load while the catalogue is off", async () => {
    renderTracker({ tasks_enabled: false });
    await settle();
    expect(bridge.callsOf("list_tasks")).toHaveLength(0);
    expect(screen.queryByText("No tasks found")).toBeNull();
  });
});

describe("dialogs", () => {
  it("edits a task's default note from its row", async () => {
    bridge.answer("set_default_note", { ok: null });
    await renderLoaded();
    fireEvent.click(within(row("Crash on start")).getByRole("button", { name: "Default note" }));
    const dialog = screen.getByRole("dialog", { name: "Default note · APP-7" });
    fireEvent.change(within(dialog).getByRole("textbox"), { target: { value: "Triage" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "Save default note" }));
    expect((await within(row("Crash on start")).findByText("Note")).dataset.tooltip).toBe("Triage");
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(within(row("Crash on start")).getByRole("button", { name: "Default note" }));
    fireEvent.click(screen.getByRole("button", { name: "Clear default" }));
    await waitFor(() => expect(within(row("Crash on start")).queryByText("Note")).toBeNull());
    expect(bridge.callsOf("set_default_note").map((c) => c.args)).toEqual([
      { taskId: "t4", note: "Triage" },
      { taskId: "t4", note: "" },
    ]);
  });

  it("opens the settings with the current status and signs out through them", async () => {
    bridge.answer("logout", { err: "sqlite: disk I/O error" }, { ok: null });
    const { onSignedOut, setStatus } = await renderLoaded({ pending_uploads: 4 });
    fireEvent.click(button("Settings"));
    const dialog = screen.getByRole("dialog", { name: "Settings" });
    setStatus({ pending_uploads: 5 });
    expect(within(dialog).getByText("5 waiting to upload")).toBeTruthy();

    fireEvent.click(within(dialog).getByRole("button", { name: "Log out" }));
    expect((await within(dialog).findByRole("alert")).textContent).toBe("sqlite: disk I/O error");
    expect(onSignedOut).not.toHaveBeenCalled();
    fireEvent.click(within(dialog).getByRole("button", { name: "Log out" }));
    await waitFor(() => expect(onSignedOut).toHaveBeenCalledWith(null));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  // What waits to upload grows with no event to say so (records made while
  // the disk is full wait in memory): the settings load the status as they
  // open and follow it while open, and stop asking once closed.
  it("loads the status as the settings open and again while they stay open", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const { refreshStatus } = await renderLoaded();
    refreshStatus.mockClear();
    fireEvent.click(button("Settings"));
    expect(refreshStatus).toHaveBeenCalledTimes(1);
    await act(async () => {
      vi.advanceTimersByTime(SETTINGS_REFRESH_MS * 3);
    });
    expect(refreshStatus).toHaveBeenCalledTimes(4);
    fireEvent.click(within(screen.getByRole("dialog", { name: "Settings" })).getByRole("button", { name: "Close" }));
    await act(async () => {
      vi.advanceTimersByTime(SETTINGS_REFRESH_MS * 3);
    });
    expect(refreshStatus).toHaveBeenCalledTimes(4);
  });
});
