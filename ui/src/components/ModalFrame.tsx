import { useEffect, useRef, type MouseEvent, type ReactNode } from "react";

export interface ModalFrameProps {
  title: string;
  children?: ReactNode;
  onClose: () => void;
}

const FOCUSABLE =
  'button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), a[href], [tabindex]:not([tabindex="-1"])';

/** The dialog's controls in document order (some selector engines list a selector group by selector). */
function focusables(section: HTMLElement): HTMLElement[] {
  return Array.from(section.querySelectorAll<HTMLElement>("*")).filter((element) => element.matches(FOCUSABLE));
}

/**
 * The frame of every dialog: a backdrop over the window holding one dialog
 * section. Escape closes it wherever the focus is (text areas included), and
 * so does a mouse press on the backdrop, at the moment of the press. A press
 * that starts inside the dialog never reaches the backdrop, so selecting text
 * and releasing outside does not close it. The frame has no close button:
 * each dialog offers its own.
 *
 * While open, Tab and Shift+Tab cycle through the dialog's controls only; on
 * opening the focus moves into the dialog (unless a control inside already
 * took it) and on closing it goes back to where it was.
 */
export function ModalFrame({ title, children, onClose }: ModalFrameProps) {
  // The listener is installed once; the latest onClose is read through the ref.
  const close = useRef(onClose);
  useEffect(() => {
    close.current = onClose;
  });
  const sectionRef = useRef<HTMLElement>(null);

  useEffect(() => {
    const section = sectionRef.current!;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    // Children's effects run first: a field that focused itself keeps it.
    if (!section.contains(document.activeElement)) (focusables(section)[0] ?? section).focus();

    const onKeyDown = (event: KeyboardEvent) => {
      if (event.isComposing) return;
      if (event.key === "Escape") {
        event.preventDefault();
        close.current();
        return;
      }
      if (event.key !== "Tab") return;
      const inside = focusables(section);
      if (inside.length === 0) {
        event.preventDefault();
        section.focus();
        return;
      }
      const first = inside[0]!;
      const last = inside[inside.length - 1]!;
      const active = document.activeElement;
      const outside = !section.contains(active);
      if (event.shiftKey && (outside || active === first || active === section)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (outside || active === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => {
      document.removeEventListener("keydown", onKeyDown);
      if (opener?.isConnected) opener.focus();
    };
  }, []);

  const onBackdropPress = () => close.current();
  const keepInside = (event: MouseEvent) => event.stopPropagation();

  return (
    <div className="modal-backdrop" onMouseDown={onBackdropPress}>
      <section
        ref={sectionRef}
        className="modal"
        role="dialog"
        aria-modal="true"
        aria-label={title}
        tabIndex={-1}
        onMouseDown={keepInside}
      >
        <h2>{title}</h2>
        {children}
      </section>
    </div>
  );
}
