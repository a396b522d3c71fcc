// The parts every drop-down of the kit shares: the face button, the menu
// drawn at fixed coordinates beside it (opening upward when there is no room
// below), and the ways an open menu closes (a press outside, Escape, a scroll
// or resize that would leave it floating away from its face).
import { Check, ChevronsUpDown } from "lucide-react";
import { AnimatePresence, m, useReducedMotion } from "motion/react";
import { useCallback, useEffect, useId, useRef, useState, type KeyboardEventHandler, type ReactNode, type RefObject } from "react";
import { Portal } from "./Portal";
import { placeMenu, type MenuPlacement } from "./selectPlacement";

export interface MenuPopover {
  open: boolean;
  placement: MenuPlacement | null;
  face: RefObject<HTMLButtonElement | null>;
  menu: RefObject<HTMLDivElement | null>;
  listId: string;
  /** Closes the menu; with `refocus`, focus goes back to the face. */
  close: (refocus: boolean) => void;
  /** Opens the menu below or above the face (after `beforeOpen`), or closes it. */
  toggle: (beforeOpen?: () => void) => void;
}

export function useMenuPopover(maxMenuHeight: number, disabled = false): MenuPopover {
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<MenuPlacement | null>(null);
  const face = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const listId = useId();

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) face.current?.focus({ preventScroll: true });
  }, []);

  const toggle = (beforeOpen?: () => void) => {
    if (disabled) return;
    if (open) return close(false);
    const rect = face.current?.getBoundingClientRect();
    if (rect) setPlacement(placeMenu(rect, window.innerHeight, maxMenuHeight));
    beforeOpen?.();
    setOpen(true);
  };

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: MouseEvent) => {
      const target = event.target as Node;
      if (face.current?.contains(target) || menu.current?.contains(target)) return;
      close(false);
    };
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        event.stopPropagation();
        close(true);
      }
    };
    const onMove = (event: Event) => {
      if (menu.current?.contains(event.target as Node)) return;
      close(false);
    };
    document.addEventListener("mousedown", onPointer, true);
    document.addEventListener("keydown", onKey, true);
    window.addEventListener("resize", onMove);
    document.addEventListener("scroll", onMove, true);
    return () => {
      document.removeEventListener("mousedown", onPointer, true);
      document.removeEventListener("keydown", onKey, true);
      window.removeEventListener("resize", onMove);
      document.removeEventListener("scroll", onMove, true);
    };
  }, [open, close]);

  return { open, placement, face, menu, listId, close, toggle };
}

/** The button a drop-down is opened from, with the up-down chevron. */
export function SelectFace({ popover, label, disabled, onOpen, children }: { popover: MenuPopover; label?: string; disabled?: boolean; onOpen?: () => void; children: ReactNode }) {
  return (
    <button
      ref={popover.face}
      type="button"
      className="varnox-select-face"
      disabled={disabled}
      aria-haspopup="listbox"
      aria-expanded={popover.open}
      aria-controls={popover.open ? popover.listId : undefined}
      aria-label={label}
      onClick={() => popover.toggle(onOpen)}
    >
      <span className="min-w-0 flex-1">{children}</span>
      <ChevronsUpDown size={12} aria-hidden style={{ color: popover.open ? "var(--varnox-blue)" : "var(--varnox-label-tertiary)", flex: "none" }} />
    </button>
  );
}

/** The open menu, at the placement the face's position gave. */
export function MenuPanel({ popover, onKeyDown, children }: { popover: MenuPopover; onKeyDown?: KeyboardEventHandler; children: ReactNode }) {
  const reduced = useReducedMotion();
  const { open, placement } = popover;
  const up = placement?.direction === "up";
  return (
    <Portal>
      <AnimatePresence>
        {open && placement && (
          <m.div
            key="menu"
            ref={popover.menu}
            className="varnox-menu"
            style={{
              left: placement.left,
              width: placement.width,
              ...(up ? { bottom: placement.offset } : { top: placement.offset }),
              transformOrigin: up ? "bottom center" : "top center",
            }}
            initial={reduced ? { opacity: 0 } : { opacity: 0, scale: 0.96, y: up ? 6 : -6 }}
            animate={{ opacity: 1, scale: 1, y: 0, transition: { duration: reduced ? 0 : 0.16, ease: "easeOut" } }}
            exit={{ opacity: 0, scale: reduced ? 1 : 0.98, transition: { duration: reduced ? 0 : 0.1 } }}
            onKeyDown={onKeyDown}
          >
            {children}
          </m.div>
        )}
      </AnimatePresence>
    </Portal>
  );
}

/** The check mark at an option's end; kept in the layout when hidden, so the labels line up. */
export function OptionCheck({ selected }: { selected: boolean }) {
  return <Check size={14} strokeWidth={2.5} aria-hidden style={{ flex: "none", visibility: selected ? "visible" : "hidden" }} />;
}
