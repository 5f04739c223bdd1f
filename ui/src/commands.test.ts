import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { appCommands, COMMANDS } from "./commands";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => bridge.uninstall());

// Each operation with the exact JSON text the router must receive: key order
// and explicit nulls matter to it.
const cases: [string, () => Promise<unknown>, string, string][] = [
  ["status", () => appCommands.status(), "app_status", "{}"],
  [
    "login, first attempt",
    () => appCommands.login(" ann@example.com ", " secret "),
    "login",
    '{"request":{"workspace":null,"email":" ann@example.com ","password":" secret "}}',
  ],
  [
    "login with a workspace",
    () => appCommands.login("ann@example.com", "pw", "north"),
    "login",
    '{"request":{"workspace":"north","email":"ann@example.com","password":"pw"}}',
  ],
  [
    "microsoftLogin, first attempt",
    () => appCommands.microsoftLogin(),
    "microsoft_login",
    '{"workspace":null,"selectionCode":null,"exchangeSecret":null}',
  ],
  [
    "microsoftLogin with a choice",
    () => appCommands.microsoftLogin("north", "code-1", "secret-1"),
    "microsoft_login",
    '{"workspace":"north","selectionCode":"code-1","exchangeSecret":"secret-1"}',
  ],
  ["logout", () => appCommands.logout(), "logout", "{}"],
  ["listTasks", () => appCommands.listTasks(), "list_tasks", "{}"],
  ["startTask", () => appCommands.startTask("t1"), "start_task", '{"taskId":"t1","comment":null}'],
  ["startTask with a comment", () => appCommands.startTask("t1", "done"), "start_task", '{"taskId":"t1","comment":"done"}'],
  ["stopTask", () => appCommands.stopTask(), "stop_task", '{"comment":null}'],
  ["stopTask with a comment", () => appCommands.stopTask("x"), "stop_task", '{"comment":"x"}'],
  ["quit", () => appCommands.quit(), "quit_app", '{"comment":null}'],
  ["exit", () => appCommands.exit(), "exit_app", "{}"],
  ["restart", () => appCommands.restart(), "restart_app", "{}"],
  ["defaultNotes", () => appCommands.defaultNotes(["a", "b"]), "default_notes", '{"taskIds":["a","b"]}'],
  ["setDefaultNote", () => appCommands.setDefaultNote("a", ""), "set_default_note", '{"taskId":"a","note":""}'],
  ["setReminder", () => appCommands.setReminder(45), "set_reminder", '{"minutes":45}'],
  ["setReminder off", () => appCommands.setReminder(null), "set_reminder", '{"minutes":null}'],
  ["setReminder left out", () => appCommands.setReminder(), "set_reminder", '{"minutes":null}'],
  ["setAutostart", () => appCommands.setAutostart(false), "set_autostart", '{"enabled":false}'],
  ["openTask", () => appCommands.openTask("t9"), "open_task", '{"taskId":"t9"}'],
  ["flushNow", () => appCommands.flushNow(), "flush_now", "{}"],
  ["popupState", () => appCommands.popupState(), "popup_state", "{}"],
  ["popupAction", () => appCommands.popupAction("later"), "popup_action", '{"action":"later"}'],
  ["requestScreenRecording", () => appCommands.requestScreenRecording(), "request_screen_recording", "{}"],
  ["checkUpdate", () => appCommands.checkUpdate(), "check_update", "{}"],
  ["installUpdate", () => appCommands.installUpdate(), "install_update", "{}"],
  ["resumeTracking", () => appCommands.resumeTracking(), "resume_tracking", "{}"],
  ["hideMain", () => appCommands.hideMain(), "hide_main", "{}"],
];

describe("appCommands", () => {
  it.each(cases)("%s sends %s with exactly its arguments", async (_name, call, cmd, args) => {
    bridge.answer(cmd, { ok: null });
    await call();
    expect(bridge.calls).toHaveLength(1);
    expect(bridge.calls[0]!.cmd).toBe(cmd);
    expect(JSON.stringify(bridge.calls[0]!.args)).toBe(args);
    expect(Object.keys(bridge.calls[0]!.args)).toEqual(COMMANDS[cmd as keyof typeof COMMANDS]);
  });

  it("covers every command once, and the table names exactly these", () => {
    expect(Object.keys(appCommands)).toHaveLength(23);
    expect(new Set(cases.map(([, , cmd]) => cmd)).size).toBe(23);
    expect(Object.keys(COMMANDS).sort()).toEqual([...new Set(cases.map(([, , cmd]) => cmd))].sort());
  });

  it("passes the answer through and the failure text unchanged", async () => {
    bridge.answer("flush_now", { ok: 3 }, { err: "You are offline." });
    await expect(appCommands.flushNow()).resolves.toBe(3);
    await expect(appCommands.flushNow()).rejects.toBe("You are offline.");
  });
});
