// The one modal of the kit: a layer over the dimmed, blurred window, a card
// that rises or pops in, and keyboard focus kept inside the card while it is
// the topmost modal. Sheets, the step modals, the about card and the
// subscription sheets draw their content inside it.
import { AnimatePresence, m, useReducedMotion } from "motion/react";
import { useRef, type CSSProperties, type ReactNode } from "react";
import { useFocusTrap } from "./focusTrap";
import { useRisenSheet } from "./risenSheets";
import { Portal } from "./Portal";
import { SheetBackdrop } from "./SheetBackdrop";

const EASE = [0.2, 0.9, 0.3, 1] as const;

/** How the card comes in: popping up in the middle, or rising from the bottom edge. */
export type ModalEntrance = "pop" | "rise";

export interface ModalProps {
  open: boolean;
  /** Escape and a press on the backdrop; a modal that must not close yet ignores the call. */
  onClose: () => void;
  /** Whether a press on the backdrop closes (Escape always asks onClose). */
  backdropCloses?: boolean;
  /** The backdrop's dimming, 0 to 1. */
  dim?: number;
  entrance?: ModalEntrance;
  /** Above other modals and sheets (a step modal that may open over a sheet). */
  front?: boolean;
  /** The layer's class: "varnox-sheet-layer" centres the card. */
  layerClassName?: string;
  /** Attributes of the layer that tests and the page's observers read (data-testid, data-phase). */
  layerAttributes?: Record<`data-${string}`, string | undefined>;
  className?: string;
  style?: CSSProperties;
  /** The accessible name: the title's id, or a text. */
  labelledBy?: string;
  label?: string;
  /** Announce changes of the card's text (a step modal's progress). */
  live?: boolean;
  children: ReactNode;
  [data: `data-${string}`]: string | boolean | undefined;
}

/** A modal card over the window, mounted while `open`, drawn above the page's layout. */
export function Modal(props: ModalProps) {
  return (
    <Portal>
      <AnimatePresence>{props.open && <ModalLayer key="modal" {...props} />}</AnimatePresence>
    </Portal>
  );
}

function ModalLayer({
  open: _open,
  onClose,
  backdropCloses = true,
  dim,
  entrance = "pop",
  front,
  layerClassName = "varnox-sheet-layer",
  layerAttributes,
  className = "varnox-sheet",
  style,
  labelledBy,
  label,
  live,
  children,
  ...data
}: ModalProps) {
  const card = useRef<HTMLDivElement>(null);
  const reduced = !!useReducedMotion();
  useFocusTrap(card, true, onClose);
  const rise = entrance === "rise";
  useRisenSheet(rise);
  const motionProps = reduced
    ? { initial: { opacity: 0 }, animate: { opacity: 1, transition: { duration: 0 } }, exit: { opacity: 0, transition: { duration: 0 } } }
    : rise
      ? { initial: { y: "100%" }, animate: { y: 0, transition: { duration: 0.26, ease: EASE } }, exit: { y: "100%", transition: { duration: 0.2 } } }
      : {
          initial: { opacity: 0, scale: 0.94, y: 8 },
          animate: { opacity: 1, scale: 1, y: 0, transition: { duration: 0.22, ease: EASE } },
          exit: { opacity: 0, scale: 0.96, y: 4, transition: { duration: 0.16 } },
        };
  return (
    <div className={layerClassName} style={front ? { zIndex: 60 } : undefined} {...layerAttributes}>
      <SheetBackdrop onClose={backdropCloses ? onClose : () => {}} dim={dim} />
      <m.div
        ref={card}
        role="dialog"
        aria-modal="true"
        aria-labelledby={labelledBy}
        aria-label={labelledBy === undefined ? label : undefined}
        aria-live={live ? "polite" : undefined}
        tabIndex={-1}
        className={className}
        style={style}
        {...data}
        {...motionProps}
      >
        {children}
      </m.div>
    </div>
  );
}
