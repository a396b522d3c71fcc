import { ChevronRight } from "lucide-react";
import type { ReactNode } from "react";

export interface RowIconProps {
  /** The icon, drawn in `color` on a faint square of the same colour. */
  icon: ReactNode;
  color?: string;
}

export function RowIcon({ icon, color = "var(--varnox-blue)" }: RowIconProps) {
  return (
    <span className="varnox-row-icon" style={{ color, background: `color-mix(in srgb, ${color} 14%, transparent)` }} aria-hidden>
      {icon}
    </span>
  );
}

function RowText({ title, subtitle }: { title: string; subtitle?: ReactNode }) {
  return (
    <span className="varnox-row-text">
      <span className="varnox-row-title" title={title}>
        {title}
      </span>
      {subtitle !== undefined && subtitle !== null && subtitle !== "" && (
        <span className="varnox-row-subtitle">{subtitle}</span>
      )}
    </span>
  );
}

export interface SettingsRowProps {
  icon: ReactNode;
  iconColor?: string;
  title: string;
  subtitle?: ReactNode;
  badge?: ReactNode;
  onPress?: () => void;
  disabled?: boolean;
  /** Stable handle for tests and automation. */
  rowId?: string;
}

/** A row of a settings list: icon, title with subtitle, badge and chevron. */
export function SettingsRow({ icon, iconColor, title, subtitle, badge, onPress, disabled, rowId }: SettingsRowProps) {
  return (
    <button type="button" className="varnox-row" onClick={disabled ? undefined : onPress} disabled={disabled} data-row={rowId}>
      <RowIcon icon={icon} color={iconColor} />
      <RowText title={title} subtitle={subtitle} />
      {badge !== undefined && badge !== null && badge !== "" && <span className="varnox-row-badge">{badge}</span>}
      <ChevronRight className="varnox-row-chevron" size={13} strokeWidth={2.5} aria-hidden />
    </button>
  );
}

export interface ToggleRowProps {
  icon: ReactNode;
  iconColor?: string;
  title: string;
  subtitle?: ReactNode;
  checked: boolean;
  onChange: (next: boolean) => void;
  disabled?: boolean;
  rowId?: string;
}

/** A row whose whole surface is the label of the switch at its right end. */
export function ToggleRow({ icon, iconColor, title, subtitle, checked, onChange, disabled, rowId }: ToggleRowProps) {
  return (
    <label className="varnox-row" aria-disabled={disabled || undefined} data-row={rowId}>
      <RowIcon icon={icon} color={iconColor} />
      <RowText title={title} subtitle={subtitle} />
      <input
        type="checkbox"
        role="switch"
        className="sr-only peer"
        checked={checked}
        disabled={disabled}
        aria-label={title}
        onChange={(event) => onChange(event.target.checked)}
      />
      <span
        className="varnox-toggle peer-focus-visible:shadow-[var(--varnox-focus-ring)]"
        data-on={checked || undefined}
        data-disabled={disabled || undefined}
        aria-hidden
      />
    </label>
  );
}
