import { useId, type KeyboardEvent } from "react";

export interface RadioOption<K extends string> {
  key: K;
  label: string;
  sublabel?: string;
  disabled?: boolean;
}

export interface RadioListProps<K extends string> {
  value: K;
  onChange: (key: K) => void;
  options: RadioOption<K>[];
  /** Accessible name of the group. */
  label?: string;
}

/** A grouped list of choices, one of which is marked; arrow keys move the choice. */
export function RadioList<K extends string>({ value, onChange, options, label }: RadioListProps<K>) {
  const name = useId();
  const enabled = options.filter((o) => !o.disabled);

  const onKeyDown = (event: KeyboardEvent) => {
    const step = event.key === "ArrowDown" || event.key === "ArrowRight" ? 1 : event.key === "ArrowUp" || event.key === "ArrowLeft" ? -1 : 0;
    if (step === 0 || enabled.length === 0) return;
    event.preventDefault();
    const index = enabled.findIndex((o) => o.key === value);
    const next = enabled[(index + step + enabled.length) % enabled.length];
    onChange(next.key);
    document.getElementById(`${name}-${next.key}`)?.focus();
  };

  return (
    <div className="varnox-grouped-card varnox-grouped-list" role="radiogroup" aria-label={label} onKeyDown={onKeyDown}>
      {options.map((option) => {
        const checked = option.key === value;
        return (
          <button
            key={option.key}
            id={`${name}-${option.key}`}
            type="button"
            role="radio"
            aria-checked={checked}
            tabIndex={checked || (!enabled.some((o) => o.key === value) && option === enabled[0]) ? 0 : -1}
            className="varnox-row"
            style={{ paddingTop: 10, paddingBottom: 10 }}
            disabled={option.disabled}
            data-option={option.key}
            onClick={() => onChange(option.key)}
          >
            <span className="varnox-row-text">
              <span className="block text-[14px] leading-5">{option.label}</span>
              {option.sublabel && <span className="varnox-row-subtitle">{option.sublabel}</span>}
            </span>
            <span className="varnox-radio-mark" data-checked={checked || undefined} aria-hidden />
          </button>
        );
      })}
    </div>
  );
}
