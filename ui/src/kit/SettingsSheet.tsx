import { useId, type ReactNode } from "react";
import { translate } from "../texts";
import { busyControl } from "./busyControl";
import { Modal } from "./Modal";

export interface SettingsSheetProps {
  open: boolean;
  onClose: () => void;
  title: string;
  subtitle?: ReactNode;
  children?: ReactNode;
  cancelLabel?: string;
  confirmLabel?: string;
  onConfirm?: () => void;
  confirmDisabled?: boolean;
  confirmBusy?: boolean;
  destructive?: boolean;
  maxWidth?: number;
}

/** A titled card with a cancel (or close) and an optional confirm button; Escape or a press outside closes it. */
export function SettingsSheet({
  open,
  onClose,
  title,
  subtitle,
  children,
  cancelLabel,
  confirmLabel,
  onConfirm,
  confirmDisabled,
  confirmBusy,
  destructive,
  maxWidth = 310,
}: SettingsSheetProps) {
  const titleId = useId();
  const withConfirm = confirmLabel !== undefined && onConfirm !== undefined;
  return (
    <Modal open={open} onClose={onClose} labelledBy={titleId} style={{ maxWidth }}>
      <SheetHead titleId={titleId} title={title} subtitle={subtitle} />
      <div className="varnox-sheet-body">{children}</div>
      <div className="varnox-sheet-buttons">
        <button type="button" className="varnox-sheet-button" onClick={onClose}>
          {cancelLabel ?? translate(withConfirm ? "cancel" : "close")}
        </button>
        {withConfirm && (
          <button
            type="button"
            className="varnox-sheet-button"
            data-confirm
            data-destructive={destructive || undefined}
            disabled={(confirmDisabled && !confirmBusy) || undefined}
            aria-busy={confirmBusy || undefined}
            {...busyControl(Boolean(confirmBusy), () => onConfirm?.())}
          >
            {confirmBusy ? translate("saving") : confirmLabel}
          </button>
        )}
      </div>
    </Modal>
  );
}

/** A sheet's centred title (with the id the dialog is named by) and optional subtitle. */
export function SheetHead({ titleId, title, subtitle }: { titleId: string; title: ReactNode; subtitle?: ReactNode }) {
  return (
    <div className="varnox-sheet-head">
      <h2 id={titleId} className="varnox-sheet-title">
        {title}
      </h2>
      {subtitle && <p className="varnox-sheet-subtitle">{subtitle}</p>}
    </div>
  );
}
