// The page draws its own tooltips. A native `title` tooltip belongs to the
// web view's toolkit: WebKitGTK keeps it on screen after the control under it
// changed (a "Start" turned "Stop" by the click just made), and the toolkit's
// tooltip window takes the clicks that land on it, so the next row's button
// cannot be pressed. Here a tooltip is a part of the page that lets every
// pointer event through to what lies under it, and it goes away with the
// text it shows.
//
// A control asks for one with `data-tooltip="text"` (the page uses no
// `title` attributes). The tooltip shows once the pointer has rested on the
// control for a moment; a press, a key, a scroll, a change of the control's
// text or its removal hides it, and it shows again only after the pointer
// left the control and came back.

export const TOOLTIP_ATTRIBUTE = "data-tooltip";
/** How long the pointer rests on a control before its tooltip shows. */
export const TOOLTIP_DELAY_MS = 500;
/** Space between the control and its tooltip, and the tooltip and the window's edge. */
const GAP_PX = 6;
const EDGE_PX = 4;

function anchorOf(target: EventTarget | null): HTMLElement | null {
  if (!(target instanceof Element)) return null;
  return target.closest<HTMLElement>(`[${TOOLTIP_ATTRIBUTE}]`);
}

/**
 * Starts drawing tooltips for the document's controls; returns the function
 * that stops it and removes the tooltip element.
 */
export function installTooltips(doc: Document = document): () => void {
  const view = doc.defaultView!;
  const tip = doc.createElement("div");
  tip.className = "tooltip";
  tip.setAttribute("role", "tooltip");
  tip.hidden = true;
  doc.body.append(tip);

  // The control under the pointer that carries a tooltip, and the text it
  // carried when the pointer came. A dismissed tooltip keeps its control:
  // only another control (or none) makes a new one.
  let anchor: HTMLElement | null = null;
  let text = "";
  let timer: number | undefined;

  const hide = () => {
    view.clearTimeout(timer);
    timer = undefined;
    tip.hidden = true;
    tip.textContent = "";
    watch.disconnect();
  };

  // Watched only while a tooltip is pending or shown.
  const watch = new MutationObserver(() => {
    if (anchor === null) return;
    if (!anchor.isConnected) {
      hide();
      anchor = null;
    } else if (anchor.getAttribute(TOOLTIP_ATTRIBUTE) !== text) {
      hide();
    }
  });

  const place = (target: HTMLElement) => {
    const box = target.getBoundingClientRect();
    const width = tip.offsetWidth;
    const height = tip.offsetHeight;
    const left = Math.max(EDGE_PX, Math.min(box.left + box.width / 2 - width / 2, view.innerWidth - width - EDGE_PX));
    const below = box.bottom + GAP_PX;
    const top = below + height <= view.innerHeight - EDGE_PX ? below : Math.max(EDGE_PX, box.top - GAP_PX - height);
    tip.style.left = `${Math.round(left)}px`;
    tip.style.top = `${Math.round(top)}px`;
  };

  const show = () => {
    timer = undefined;
    if (anchor === null) return;
    tip.textContent = text;
    tip.hidden = false;
    place(anchor);
  };

  const onMove = (event: PointerEvent) => {
    const next = anchorOf(event.target);
    if (next === anchor) return;
    hide();
    anchor = next;
    text = next?.getAttribute(TOOLTIP_ATTRIBUTE) ?? "";
    if (next === null || text === "") return;
    watch.observe(doc.body, { subtree: true, childList: true, attributes: true, attributeFilter: [TOOLTIP_ATTRIBUTE] });
    timer = view.setTimeout(show, TOOLTIP_DELAY_MS);
  };

  const onOut = (event: PointerEvent) => {
    // Off the page altogether: nothing is under the pointer any more.
    if (event.relatedTarget !== null) return;
    hide();
    anchor = null;
  };

  const options = { capture: true, passive: true } as const;
  const dismissals = ["pointerdown", "keydown", "wheel", "scroll", "dragstart"];
  doc.addEventListener("pointermove", onMove, options);
  doc.addEventListener("pointerout", onOut, options);
  for (const type of dismissals) doc.addEventListener(type, hide, options);
  view.addEventListener("blur", hide);

  return () => {
    hide();
    doc.removeEventListener("pointermove", onMove, options);
    doc.removeEventListener("pointerout", onOut, options);
    for (const type of dismissals) doc.removeEventListener(type, hide, options);
    view.removeEventListener("blur", hide);
    tip.remove();
  };
}
