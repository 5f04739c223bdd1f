import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { ModalFrame } from "./ModalFrame";

function renderFrame() {
  const onClose = vi.fn();
  render(
    <ModalFrame title="Default note" onClose={onClose}>
      <textarea aria-label="Note" />
      <button type="button">Save</button>
    </ModalFrame>,
  );
  return onClose;
}

describe("ModalFrame", () => {
  it("is a dialog labelled and headed by its title, with no close button of its own", () => {
    renderFrame();
    const dialog = screen.getByRole("dialog", { name: "Default note" });
    expect(dialog.tagName).toBe("SECTION");
    expect(dialog.classList.contains("modal")).toBe(true);
    expect(dialog.parentElement!.classList.contains("modal-backdrop")).toBe(true);
    expect(screen.getByRole("heading", { name: "Default note" })).toBeTruthy();
    expect(screen.getAllByRole("button").map((b) => b.textContent)).toEqual(["Save"]);
  });

  it("closes on Escape even while typing in a text area", () => {
    const onClose = renderFrame();
    const note = screen.getByLabelText("Note");
    note.focus();
    fireEvent.keyDown(note, { key: "Escape" });
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("closes on Escape with the focus nowhere in particular, and ignores other keys", () => {
    const onClose = renderFrame();
    fireEvent.keyDown(document.body, { key: "Enter" });
    fireEvent.keyDown(document.body, { key: "a" });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("closes when a mouse button goes down on the backdrop, before any release", () => {
    const onClose = renderFrame();
    const backdrop = screen.getByRole("dialog").parentElement!;
    fireEvent.mouseDown(backdrop);
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("stays open when a press starts inside the dialog and ends on the backdrop", () => {
    const onClose = renderFrame();
    const dialog = screen.getByRole("dialog");
    const backdrop = dialog.parentElement!;
    fireEvent.mouseDown(screen.getByLabelText("Note"));
    fireEvent.mouseUp(backdrop);
    fireEvent.click(backdrop);
    fireEvent.mouseDown(dialog);
    fireEvent.click(screen.getByText("Save"));
    expect(onClose).not.toHaveBeenCalled();
  });

  it("calls the newest onClose and stops listening once gone", () => {
    const first = vi.fn();
    const second = vi.fn();
    function Host() {
      const [which, setWhich] = useState<"first" | "second" | "none">("first");
      return (
        <>
          <button type="button" onClick={() => setWhich("second")}>
            swap
          </button>
          <button type="button" onClick={() => setWhich("none")}>
            remove
          </button>
          {which !== "none" && <ModalFrame title="T" onClose={which === "first" ? first : second} />}
        </>
      );
    }
    render(<Host />);
    fireEvent.click(screen.getByText("swap"));
    fireEvent.keyDown(document.body, { key: "Escape" });
    fireEvent.click(screen.getByText("remove"));
    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledOnce();
  });

  it("moves the focus in, keeps Tab inside, and gives the focus back on closing", () => {
    function Host() {
      const [open, setOpen] = useState(false);
      return (
        <>
          <button type="button" onClick={() => setOpen(true)}>
            open
          </button>
          {open && (
            <ModalFrame title="Settings" onClose={() => setOpen(false)}>
              <select aria-label="Reminder" />
              <button type="button" disabled>
                Busy
              </button>
              <button type="button">Close</button>
            </ModalFrame>
          )}
        </>
      );
    }
    render(<Host />);
    const opener = screen.getByText("open");
    opener.focus();
    fireEvent.click(opener);
    const first = screen.getByLabelText("Reminder");
    const last = screen.getByText("Close");
    expect(document.activeElement).toBe(first);

    last.focus();
    fireEvent.keyDown(last, { key: "Tab" });
    expect(document.activeElement).toBe(first);
    fireEvent.keyDown(first, { key: "Tab", shiftKey: true });
    expect(document.activeElement).toBe(last);
    // Anywhere in between, Tab is the browser's own.
    first.focus();
    const event = new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true });
    first.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);

    fireEvent.keyDown(document.body, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("leaves the focus with a field that took it itself", () => {
    function Field() {
      return <textarea aria-label="Note" autoFocus />;
    }
    render(
      <ModalFrame title="Default note" onClose={() => {}}>
        <button type="button">Cancel</button>
        <Field />
      </ModalFrame>,
    );
    expect(document.activeElement).toBe(screen.getByLabelText("Note"));
  });
});
