import { useRef, type KeyboardEvent, type ReactNode } from "react";

export interface Segment<T extends string> {
  value: T;
  label: ReactNode;
  color?: string;
}

/** A row of segments acting as one radio group: arrow keys move the choice. */
export function Segmented<T extends string>({
  label,
  segments,
  value,
  onChange,
  name,
}: {
  label: string;
  segments: Segment<T>[];
  value: T;
  onChange: (value: T) => void;
  name: string;
}) {
  const group = useRef<HTMLDivElement>(null);
  const move = (event: KeyboardEvent, index: number) => {
    const step = event.key === "ArrowRight" || event.key === "ArrowDown" ? 1 : event.key === "ArrowLeft" || event.key === "ArrowUp" ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const next = segments[(index + step + segments.length) % segments.length];
    onChange(next.value);
    group.current?.querySelector<HTMLElement>(`[data-value="${next.value}"]`)?.focus();
  };
  return (
    <div ref={group} role="radiogroup" aria-label={label} className="varnox-segctl varnox-rule-seg" data-seg={name}>
      {segments.map((segment, index) => {
        const active = segment.value === value;
        return (
          <button
            key={segment.value}
            type="button"
            role="radio"
            aria-checked={active}
            tabIndex={active ? 0 : -1}
            data-value={segment.value}
            data-active={active || undefined}
            className="varnox-segctl-item"
            style={active && segment.color ? { color: segment.color } : undefined}
            onClick={() => onChange(segment.value)}
            onKeyDown={(event) => move(event, index)}
          >
            {segment.label}
          </button>
        );
      })}
    </div>
  );
}
