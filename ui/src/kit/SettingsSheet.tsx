import { AnimatePresence, motion } from "motion/react";
import { useId, useRef, type ReactNode } from "react";
import { SheetBackdrop } from "./SheetBackdrop";
import { translate } from "../texts";
import { useFocusTrap } from "./focusTrap";
import { Portal } from "./Portal";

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

/** A modal card over a dimmed, blurred window; Escape or a press outside closes it. */
export function SettingsSheet(props: SettingsSheetProps) {
  return (
    <Portal>
      <AnimatePresence>{props.open && <SheetCard key="sheet" {...props} />}</AnimatePresence>
    </Portal>
  );
}

function SheetCard({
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
  const card = useRef<HTMLDivElement>(null);
  const titleId = useId();
  useFocusTrap(card, true, onClose);
  const withConfirm = confirmLabel !== undefined && onConfirm !== undefined;

  return (
    <div className="varnox-sheet-layer">
      <SheetBackdrop onClose={onClose} />
      <motion.div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className="varnox-sheet"
        style={{ maxWidth }}
        initial={{ opacity: 0, scale: 0.94, y: 8 }}
        animate={{ opacity: 1, scale: 1, y: 0, transition: { duration: 0.22, ease: [0.2, 0.9, 0.3, 1] } }}
        exit={{ opacity: 0, scale: 0.96, y: 4, transition: { duration: 0.16 } }}
      >
        <div className="varnox-sheet-head">
          <h2 id={titleId} className="varnox-sheet-title">
            {title}
          </h2>
          {subtitle && <p className="varnox-sheet-subtitle">{subtitle}</p>}
        </div>
        <div className="varnox-sheet-body">{children}</div>
        <div className="varnox-sheet-buttons">
          {withConfirm ? (
            <>
              <button type="button" className="varnox-sheet-button" onClick={onClose}>
                {cancelLabel ?? translate("cancel")}
              </button>
              <button
                type="button"
                className="varnox-sheet-button"
                data-confirm
                data-destructive={destructive || undefined}
                disabled={confirmBusy || confirmDisabled}
                aria-busy={confirmBusy || undefined}
                onClick={onConfirm}
              >
                {confirmBusy ? translate("saving") : confirmLabel}
              </button>
            </>
          ) : (
            <button type="button" className="varnox-sheet-button" onClick={onClose}>
              {cancelLabel ?? translate("close")}
            </button>
          )}
        </div>
      </motion.div>
    </div>
  );
}
