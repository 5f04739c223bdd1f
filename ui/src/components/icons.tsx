import type { ReactNode } from "react";

export interface IconProps {
  className?: string;
}

/** The frame every line icon is drawn in: 16 px on a 24-unit grid, stroked in the text colour. */
export function IconFrame({ className, children }: IconProps & { children: ReactNode }) {
  return (
    <svg
      className={className}
      width={16}
      height={16}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={1.8}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

// Eight teeth around the body: each tooth's top is an arc on the outer
// circle, and the round joins soften its corners.
const COG =
  "M10.31 5.21L10.5 2.52A9.6 9.6 0 0 1 13.5 2.52L13.69 5.21A7 7 0 0 1 15.61 6" +
  "L17.64 4.23A9.6 9.6 0 0 1 19.77 6.36L18 8.39A7 7 0 0 1 18.79 10.31" +
  "L21.48 10.5A9.6 9.6 0 0 1 21.48 13.5L18.79 13.69A7 7 0 0 1 18 15.61" +
  "L19.77 17.64A9.6 9.6 0 0 1 17.64 19.77L15.61 18A7 7 0 0 1 13.69 18.79" +
  "L13.5 21.48A9.6 9.6 0 0 1 10.5 21.48L10.31 18.79A7 7 0 0 1 8.39 18" +
  "L6.36 19.77A9.6 9.6 0 0 1 4.23 17.64L6 15.61A7 7 0 0 1 5.21 13.69" +
  "L2.52 13.5A9.6 9.6 0 0 1 2.52 10.5L5.21 10.31A7 7 0 0 1 6 8.39" +
  "L4.23 6.36A9.6 9.6 0 0 1 6.36 4.23L8.39 6A7 7 0 0 1 10.31 5.21Z";

export function SettingsIcon(props: IconProps) {
  return (
    <IconFrame {...props}>
      <circle cx={12} cy={12} r={3.5} />
      <path d={COG} />
    </IconFrame>
  );
}

export function RefreshIcon(props: IconProps) {
  return (
    <IconFrame {...props}>
      <path d="M21 12a9 9 0 0 1-15.5 6.2" />
      <path d="M3 12A9 9 0 0 1 18.5 5.8" />
      <path d="M18.5 2v3.8H15" />
      <path d="M5.5 22v-3.8H9" />
    </IconFrame>
  );
}

export function StopIcon(props: IconProps) {
  return (
    <IconFrame {...props}>
      <rect x={6} y={6} width={12} height={12} rx={2} />
    </IconFrame>
  );
}

export function PlayIcon(props: IconProps) {
  return (
    <IconFrame {...props}>
      <path d="m8 5 11 7-11 7V5Z" />
    </IconFrame>
  );
}

export function PauseIcon(props: IconProps) {
  return (
    <IconFrame {...props}>
      <path d="M8 5v14" />
      <path d="M16 5v14" />
    </IconFrame>
  );
}

export function EditIcon(props: IconProps) {
  return (
    <IconFrame {...props}>
      <path d="M4 20h4l10-10a2.8 2.8 0 0 0-4-4L4 16v4Z" />
      <path d="m13.5 6.5 4 4" />
    </IconFrame>
  );
}

export function InfoIcon(props: IconProps) {
  return (
    <IconFrame {...props}>
      <circle cx={12} cy={12} r={9} />
      <path d="M12 16v-4" />
      <path d="M12 8h.01" />
    </IconFrame>
  );
}

export function ChevronDownIcon(props: IconProps) {
  return (
    <IconFrame {...props}>
      <path d="m6 9 6 6 6-6" />
    </IconFrame>
  );
}

export function ChevronRightIcon(props: IconProps) {
  return (
    <IconFrame {...props}>
      <path d="m9 18 6-6-6-6" />
    </IconFrame>
  );
}
