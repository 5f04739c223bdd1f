import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CommentForm, type CommentFormProps } from "./CommentForm";
import { installFakeBridge, type FakeBridge } from "./testing/fakeBridge";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
});
afterEach(() => bridge.uninstall());

function renderForm(props: Partial<CommentFormProps> = {}) {
  const handlers = {
    onCancel: vi.fn(),
    onConfirm: vi.fn<(comment: string) => Promise<void>>(() => Promise.resolve()),
    onDefaultSaved: vi.fn(),
  };
  render(
    <CommentForm
      taskLabel="WEB-1 - Fix login page"
      taskId="t1"
      defaultNote=""
      confirmLabel="Save & stop"
      {...handlers}
      {...props}
    />,
  );
  return { ...handlers, ...props };
}

const field = () => screen.getByRole("textbox", { name: "Add a comment" }) as HTMLTextAreaElement;
const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
const type = (text: string) => fireEvent.change(field(), { target: { value: text } });

describe("comment form", () => {
  it("is a panel for the running task with a focused three-line field", () => {
    renderForm({ confirmLabel: "Save & switch" });
    const panel = screen.getByRole("region", { name: "Stop comment" });
    expect(panel.className).toBe("inline-comment");
    expect(screen.getByText("WEB-1 - Fix login page").className).toBe("muted small");
    expect(document.activeElement).toBe(field());
    expect(field().rows).toBe(3);
    expect(field().placeholder).toBe("What did you work on?");
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual([
      "Save as default",
      "Keep tracking",
      "Save & switch",
    ]);
  });

  it.each([[""], ["   "], ["\n\t \n"]])("refuses the blank comment %j without calling anything", (text) => {
    const { onConfirm } = renderForm();
    type(text);
    fireEvent.click(button("Save & stop"));
    expect(screen.getByRole("alert").textContent).toBe("Please enter a comment.");
    expect(onConfirm).not.toHaveBeenCalled();
    expect(field().value).toBe(text);
  });

  it("confirms the trimmed comment; a default note is the starting text and goes as it is", async () => {
    const { onConfirm } = renderForm({ defaultNote: "Code review" });
    expect(field().value).toBe("Code review");
    expect(field().selectionStart).toBe("Code review".length);
    fireEvent.click(button("Save & stop"));
    await waitFor(() => expect(onConfirm).toHaveBeenCalledWith("Code review"));

    type("  Fixed the header \n");
    fireEvent.click(button("Save & stop"));
    await waitFor(() => expect(onConfirm).toHaveBeenLastCalledWith("Fixed the header"));
  });

  it("is busy while the repeat runs, then shows its failure and lets the user try again", async () => {
    let fail!: (reason: unknown) => void;
    const onConfirm = vi
      .fn<(comment: string) => Promise<void>>()
      .mockImplementationOnce(() => new Promise((_resolve, reject) => (fail = reject)))
      .mockResolvedValueOnce(undefined);
    renderForm({ onConfirm });
    type("Done");
    fireEvent.click(button("Save & stop"));

    expect(button("Saving...").disabled).toBe(true);
    expect(button("Keep tracking").disabled).toBe(true);
    expect(button("Save as default").disabled).toBe(true);
    fireEvent.click(button("Saving..."));
    expect(onConfirm).toHaveBeenCalledOnce();

    await act(async () => fail("The store is locked."));
    expect(screen.getByRole("alert").textContent).toBe("The store is locked.");
    expect(field().value).toBe("Done");
    expect(button("Save & stop").disabled).toBe(false);
    expect(button("Keep tracking").disabled).toBe(false);

    fireEvent.click(button("Save & stop"));
    await waitFor(() => expect(onConfirm).toHaveBeenCalledTimes(2));
    // The old text stays until a later failure replaces it.
    expect(screen.getByRole("alert").textContent).toBe("The store is locked.");
  });

  it("keeps tracking without sending anything, and has no keyboard shortcut", () => {
    const { onCancel, onConfirm } = renderForm();
    type("Half done");
    fireEvent.keyDown(field(), { key: "Enter" });
    fireEvent.keyDown(field(), { key: "Escape" });
    expect(onConfirm).not.toHaveBeenCalled();
    expect(onCancel).not.toHaveBeenCalled();
    fireEvent.click(button("Keep tracking"));
    expect(onCancel).toHaveBeenCalledOnce();
    expect(bridge.calls).toHaveLength(0);
  });
});

describe("saving the comment as the default note", () => {
  it("is offered only for a known task and only while the text is not blank", () => {
    renderForm({ taskId: null, taskLabel: "Current task" });
    expect(screen.queryByRole("button", { name: "Save as default" })).toBeNull();
  });

  it("is disabled while the text is blank", () => {
    renderForm();
    expect(button("Save as default").disabled).toBe(true);
    type("  ");
    expect(button("Save as default").disabled).toBe(true);
    type("x");
    expect(button("Save as default").disabled).toBe(false);
  });

  it("saves the trimmed text for the task and keeps the form open with its text", async () => {
    bridge.answer("set_default_note", { ok: null });
    const { onDefaultSaved, onConfirm } = renderForm();
    type("  Daily stand-up  ");
    fireEvent.click(button("Save as default"));
    await waitFor(() => expect(onDefaultSaved).toHaveBeenCalledWith("t1", "Daily stand-up"));
    expect(bridge.callsOf("set_default_note")[0]!.args).toEqual({ taskId: "t1", note: "Daily stand-up" });
    expect(field().value).toBe("  Daily stand-up  ");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(onConfirm).not.toHaveBeenCalled();
  });

  it("shows the agent's refusal of a long note and reports nothing saved", async () => {
    bridge.answer("set_default_note", { err: "Note too long (max 500 characters)." });
    const { onDefaultSaved } = renderForm();
    type(` ${"a".repeat(501)} `);
    fireEvent.click(button("Save as default"));
    expect((await screen.findByRole("alert")).textContent).toBe("Note too long (max 500 characters).");
    expect((bridge.callsOf("set_default_note")[0]!.args.note as string).length).toBe(501);
    expect(onDefaultSaved).not.toHaveBeenCalled();
    // Saving never makes the form busy.
    expect(button("Save & stop").disabled).toBe(false);
  });
});
