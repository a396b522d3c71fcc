import { useEffect, useId, useRef } from "react";

export interface TextFieldProps {
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  error?: string;
  autoFocus?: boolean;
  disabled?: boolean;
  mono?: boolean;
  onSubmit?: () => void;
  compact?: boolean;
  className?: string;
  /** Accessible name when no visible label names the field. */
  label?: string;
  /** A caption above the field that names it, on as many lines as it needs (for a text too long to be a placeholder). */
  hint?: string;
}

export function TextField({ value, onChange, placeholder, error, autoFocus, disabled, mono, onSubmit, compact, className, label, hint }: TextFieldProps) {
  const ref = useRef<HTMLInputElement>(null);
  const errorId = useId();
  const inputId = useId();
  useEffect(() => {
    // Sheets mount their body while they animate in; focus after that frame.
    if (!autoFocus) return;
    const frame = requestAnimationFrame(() => ref.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [autoFocus]);
  return (
    <div className={className}>
      {hint && (
        <label htmlFor={inputId} className="varnox-textfield-hint">
          {hint}
        </label>
      )}
      <input
        ref={ref}
        id={inputId}
        className="varnox-textfield"
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        spellCheck={false}
        autoComplete="off"
        aria-label={label ?? (hint ? undefined : placeholder)}
        aria-invalid={error ? true : undefined}
        aria-describedby={error ? errorId : undefined}
        data-mono={mono || undefined}
        data-compact={compact || undefined}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && onSubmit && !event.nativeEvent.isComposing) {
            event.preventDefault();
            onSubmit();
          }
        }}
      />
      {error && (
        <p id={errorId} className="varnox-textfield-error" role="alert">
          {error}
        </p>
      )}
    </div>
  );
}
