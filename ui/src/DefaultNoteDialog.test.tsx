import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DefaultNoteDialog, type DefaultNoteDialogProps } from "./DefaultNoteDialog";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.answer("set_default_note", { ok: null });
});
afterEach(() => bridge.uninstall());

function renderDialog(props: Partial<DefaultNoteDialogProps> = {}) {
  const onClose = vi.fn();
  const onSaved = vi.fn();
  render(<DefaultNoteDialog taskKey="WEB-1" taskId="t1" current="" onClose={onClose} onSaved={onSaved} {...props} />);
  return { onClose, onSaved };
}

const field = () => screen.getByRole("textbox", { name: "Default note" }) as HTMLTextAreaElement;
const type = (text: string) => fireEvent.change(field(), { target: { value: text } });
const saveButton = () => screen.getByRole("button", { name: "Save default note" });

describe("default note dialog", () => {
  it.each([
    ["WEB-1", "", "Default note · WEB-1", "No default note set", ["Cancel", "Save default note"]],
    ["", "Stand-up", "Default note", "Default note is active", ["Cancel", "Clear default", "Save default note"]],
  ])("for key %j and note %j", (taskKey, current, title, line, buttons) => {
    renderDialog({ taskKey, current });
    expect(screen.getByRole("dialog", { name: title })).toBeTruthy();
    expect(screen.getByText(line).className).toBe("small");
    expect(
      screen.getByText("Used as the comment for this task's time entries unless you write a different one.").className,
    ).toBe("muted small");
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(buttons);
    expect(field().value).toBe(current);
    expect(document.activeElement).toBe(field());
    expect(field().rows).toBe(6);
    expect(field().maxLength).toBe(550);
  });

  it("counts the trimmed text in UTF-16 units and keeps the opening state line while typing", () => {
    renderDialog();
    type("  ab  ");
    expect(screen.getByText("2/500").className).toBe("muted small right");
    type("😀");
    expect(screen.getByText("2/500")).toBeTruthy();
    expect(screen.getByText("No default note set")).toBeTruthy();
  });

  it("sends the text as typed and hands back the trimmed note, up to 500 characters", async () => {
    const { onSaved } = renderDialog();
    const note = "n".repeat(500);
    type(`  ${note}  `);
    fireEvent.click(saveButton());
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith(note));
    expect(bridge.callsOf("set_default_note")[0]!.args).toEqual({ taskId: "t1", note: `  ${note}  ` });
  });

  it("refuses 501 characters after trimming without sending", () => {
    const { onSaved } = renderDialog();
    type(` ${"n".repeat(501)} `);
    fireEvent.click(saveButton());
    expect(screen.getByRole("alert").textContent).toBe("Note too long (max 500 characters).");
    expect(bridge.calls).toHaveLength(0);
    expect(onSaved).not.toHaveBeenCalled();
  });

  it.each([
    ["a text of spaces", "Save default note", "   "],
    ["Clear default", "Clear default", ""],
  ])("%s clears the note: sent as it is, handed back empty", async (_name, press, sent) => {
    const { onSaved } = renderDialog({ current: "Stand-up" });
    if (press === "Save default note") type(sent);
    fireEvent.click(screen.getByRole("button", { name: press }));
    await waitFor(() => expect(onSaved).toHaveBeenCalledWith(""));
    expect(bridge.callsOf("set_default_note")[0]!.args).toEqual({ taskId: "t1", note: sent });
  });

  it("shows a failed save and stays open with the text", async () => {
    bridge.answer("set_default_note", { err: "sqlite: database is locked" });
    const { onSaved, onClose } = renderDialog();
    type("Stand-up");
    fireEvent.click(saveButton());
    expect((await screen.findByRole("alert")).textContent).toBe("sqlite: database is locked");
    expect(field().value).toBe("Stand-up");
    expect(onSaved).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });

  it("closes on Cancel and on Escape without saving", () => {
    const { onClose } = renderDialog();
    type("unsaved");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    fireEvent.keyDown(field(), { key: "Escape" });
    expect(onClose).toHaveBeenCalledTimes(2);
    expect(bridge.calls).toHaveLength(0);
  });
});
