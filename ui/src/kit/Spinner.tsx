type Size = "sm" | "md" | "lg";

const sizeClass = (size: Size) => (size === "md" ? "" : ` varnox-spinner-${size}`);

/** A turning ring (the default) or three pulsing dots. */
export function Spinner({ kind = "ring", size = "md", label }: { kind?: "ring" | "dots"; size?: Size; label?: string }) {
  if (kind === "dots") {
    return (
      <span className={`varnox-spinner varnox-spinner-dots${sizeClass(size)}`} role="status" aria-label={label}>
        <span />
        <span />
        <span />
      </span>
    );
  }
  return (
    <span className="varnox-spinner" role="status" aria-label={label}>
      <span className={`varnox-spinner-ring${sizeClass(size)}`} />
    </span>
  );
}
