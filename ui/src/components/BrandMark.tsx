export interface BrandMarkProps {
  /** The letter shown; the product's "T" unless a workspace brings its own initial. */
  letter?: string;
  small?: boolean;
}

/** The square brand mark. Decorative: the heading beside it carries the meaning. */
export function BrandMark({ letter = "T", small = false }: BrandMarkProps) {
  return (
    <span className={small ? "brand-mark small" : "brand-mark"} aria-hidden="true">
      {letter}
    </span>
  );
}
