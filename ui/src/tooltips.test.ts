import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installTooltips, TOOLTIP_DELAY_MS } from "./tooltips";

let uninstall: () => void;
beforeEach(() => {
  vi.useFakeTimers();
  document.body.innerHTML = `
    <button id="a" data-tooltip="Start"><svg><path id="icon"></path></svg></button>
    <button id="b" data-tooltip="View task detail">i</button>
    <span id="plain">no tooltip</span>`;
  uninstall = installTooltips();
});
afterEach(() => {
  uninstall();
  document.body.innerHTML = "";
  vi.useRealTimers();
});

const el = (id: string) => document.getElementById(id)!;
const tooltip = () => document.querySelector<HTMLElement>("[role=tooltip]")!;
/** The text on screen, or null when no tooltip shows. */
const shown = () => (tooltip().hidden ? null : tooltip().textContent);
const move = (target: Element) => target.dispatchEvent(new PointerEvent("pointermove", { bubbles: true }));
const rest = () => vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
/** Lets the mutation observer see what changed. */
const observed = () => Promise.resolve();

describe("tooltips", () => {
  it("show the control's text once the pointer rests on it, and follow the pointer to the next control", () => {
    move(el("icon"));
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1);
    expect(shown()).toBeNull();
    vi.advanceTimersByTime(1);
    expect(shown()).toBe("Start");
    move(el("b"));
    expect(shown()).toBeNull();
    rest();
    expect(shown()).toBe("View task detail");
    move(el("plain"));
    rest();
    expect(shown()).toBeNull();
  });

  it.each(["pointerdown", "keydown", "wheel", "scroll"])(
    "go at a %s and stay away while the pointer stays on the control",
    (type) => {
      move(el("a"));
      rest();
      document.dispatchEvent(new Event(type));
      expect(shown()).toBeNull();
      move(el("icon"));
      rest();
      expect(shown()).toBeNull();
      // Off the control and back: a new visit.
      move(el("plain"));
      move(el("a"));
      rest();
      expect(shown()).toBe("Start");
    },
  );

  it("never outlive the text they show: a changed control drops its tooltip, shown or pending", async () => {
    move(el("a"));
    rest();
    el("a").setAttribute("data-tooltip", "Stop");
    await observed();
    expect(shown()).toBeNull();
    rest();
    expect(shown()).toBeNull();

    move(el("b"));
    el("b").setAttribute("data-tooltip", "Open");
    await observed();
    rest();
    expect(shown()).toBeNull();
  });

  it("go with a control that leaves the page, and with a pointer that leaves the window", async () => {
    move(el("a"));
    rest();
    el("a").remove();
    await observed();
    expect(shown()).toBeNull();

    move(el("b"));
    rest();
    el("b").dispatchEvent(new PointerEvent("pointerout", { bubbles: true, relatedTarget: null }));
    expect(shown()).toBeNull();
  });

  it("leave nothing behind once uninstalled", () => {
    move(el("a"));
    uninstall();
    rest();
    expect(document.querySelector("[role=tooltip]")).toBeNull();
    uninstall = () => {};
  });
});
