import { m } from "motion/react";

/** The dimmed, blurred layer behind a sheet; a press on it closes the sheet. */
export function SheetBackdrop({ onClose, dim }: { onClose: () => void; dim?: number }) {
  return (
    <m.div
      className="varnox-sheet-backdrop"
      style={dim === undefined ? undefined : { background: `rgba(15, 23, 42, ${dim})` }}
      initial={{ opacity: 0 }}
      animate={{ opacity: 1, transition: { duration: 0.18 } }}
      exit={{ opacity: 0, transition: { duration: 0.16 } }}
      onMouseDown={onClose}
      aria-hidden
    />
  );
}
