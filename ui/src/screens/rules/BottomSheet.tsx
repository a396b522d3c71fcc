import { AnimatePresence, motion, useReducedMotion } from "motion/react";
import { useId, useRef, type ReactNode } from "react";
import { Portal, useFocusTrap } from "../../kit";
import { SheetBackdrop } from "../../kit/SheetBackdrop";
import { translate } from "../../texts";
import { X } from "lucide-react";

/** A sheet rising from the bottom edge over a dimmed window; Escape, the close button or a press outside closes it. */
export function BottomSheet({ open, onClose, title, children, sheetId }: { open: boolean; onClose: () => void; title: string; children: ReactNode; sheetId: string }) {
  return (
    <Portal>
      <AnimatePresence>{open && <SheetBody key={sheetId} onClose={onClose} title={title} sheetId={sheetId}>{children}</SheetBody>}</AnimatePresence>
    </Portal>
  );
}

function SheetBody({ onClose, title, children, sheetId }: { onClose: () => void; title: string; children: ReactNode; sheetId: string }) {
  const card = useRef<HTMLDivElement>(null);
  const titleId = useId();
  const reduced = useReducedMotion();
  useFocusTrap(card, true, onClose);
  return (
    <div className="varnox-bottom-layer">
      <SheetBackdrop onClose={onClose} />
      <motion.div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        className="varnox-bottom-sheet"
        data-sheet={sheetId}
        initial={reduced ? { opacity: 0 } : { y: "100%" }}
        animate={reduced ? { opacity: 1 } : { y: 0, transition: { duration: 0.26, ease: [0.2, 0.9, 0.3, 1] } }}
        exit={reduced ? { opacity: 0 } : { y: "100%", transition: { duration: 0.2 } }}
      >
        <div className="varnox-bottom-grabber" aria-hidden />
        <div className="varnox-bottom-head">
          <h2 id={titleId} className="varnox-sheet-title">
            {title}
          </h2>
          <button type="button" className="varnox-rule-icon-btn" aria-label={translate("close")} onClick={onClose}>
            <X size={15} aria-hidden />
          </button>
        </div>
        <div className="varnox-bottom-body">{children}</div>
      </motion.div>
    </div>
  );
}
