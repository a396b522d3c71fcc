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
}

export function TextField({ value, onChange, placeholder, error, autoFocus, disabled, mono, onSubmit, compact, className, label }: TextFieldProps) {
  const ref = useRef<HTMLInputElement>(null);
  const errorId = useId();
  useEffect(() => {
    // Sheets mount their body while they animate in; focus after that frame.
    if (!autoFocus) return;
    const frame = requestAnimationFrame(() => ref.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [autoFocus]);
  return (
    <div className={className}>
      <input
        ref={ref}
        className="varnox-textfield"
        value={value}
        placeholder={placeholder}
        disabled={disabled}
        spellCheck={false}
        autoComplete="off"
        aria-label={label ?? placeholder}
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
