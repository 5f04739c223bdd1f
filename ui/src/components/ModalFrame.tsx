import { useEffect, useRef, type MouseEvent, type ReactNode } from "react";

export interface ModalFrameProps {
  title: string;
  children?: ReactNode;
  onClose: () => void;
}

/**
 * The frame of every dialog: a backdrop over the window holding one dialog
 * section. Escape closes it wherever the focus is (text areas included), and
 * so does a mouse press on the backdrop, at the moment of the press. A press
 * that starts inside the dialog never reaches the backdrop, so selecting text
 * and releasing outside does not close it. The frame has no close button:
 * each dialog offers its own.
 */
export function ModalFrame({ title, children, onClose }: ModalFrameProps) {
  // The listener is installed once; the latest onClose is read through the ref.
  const close = useRef(onClose);
  useEffect(() => {
    close.current = onClose;
  });

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.isComposing) return;
      event.preventDefault();
      close.current();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, []);

  const onBackdropPress = () => close.current();
  const keepInside = (event: MouseEvent) => event.stopPropagation();

  return (
    <div className="modal-backdrop" onMouseDown={onBackdropPress}>
      <section className="modal" role="dialog" aria-modal="true" aria-label={title} onMouseDown={keepInside}>
        <h2>{title}</h2>
        {children}
      </section>
    </div>
  );
}
