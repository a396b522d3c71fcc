// The node drop-down: the kit's select look, with a virtualised menu so that
// a group of thousands of nodes opens at once and only the rows in view (and
// their latency reads) exist.
import { useVirtualizer } from "@tanstack/react-virtual";
import { Check, ChevronsUpDown } from "lucide-react";
import { AnimatePresence, motion, useReducedMotion } from "motion/react";
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { placeMenu, Portal, type SelectOption } from "../../kit";
import type { MenuPlacement } from "../../kit/selectPlacement";

export const NODE_OPTION_HEIGHT = 40;

export interface NodeMenuProps {
  value: string;
  options: string[];
  onChange: (value: string) => void;
  renderFace: (open: boolean) => ReactNode;
  renderOption: (name: string, selected: boolean) => ReactNode;
  maxMenuHeight?: number;
  label: string;
}

export type NodeOption = SelectOption<string>;

export function NodeMenu({ value, options, onChange, renderFace, renderOption, maxMenuHeight = 220, label }: NodeMenuProps) {
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<MenuPlacement | null>(null);
  const [active, setActive] = useState(0);
  const face = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const listId = useId();
  const reduced = useReducedMotion();

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) face.current?.focus({ preventScroll: true });
  }, []);

  const toggle = () => {
    if (open) return close(false);
    const rect = face.current?.getBoundingClientRect();
    if (rect) setPlacement(placeMenu(rect, window.innerHeight, maxMenuHeight));
    setActive(Math.max(0, options.indexOf(value)));
    setOpen(true);
  };

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: MouseEvent) => {
      const target = event.target as Node;
      if (face.current?.contains(target) || menu.current?.contains(target)) return;
      close(false);
    };
    const onMove = (event: Event) => {
      if (menu.current?.contains(event.target as Node)) return;
      close(false);
    };
    document.addEventListener("mousedown", onPointer, true);
    window.addEventListener("resize", onMove);
    document.addEventListener("scroll", onMove, true);
    return () => {
      document.removeEventListener("mousedown", onPointer, true);
      window.removeEventListener("resize", onMove);
      document.removeEventListener("scroll", onMove, true);
    };
  }, [open, close]);

  const virtualizer = useVirtualizer({
    count: open ? options.length : 0,
    getScrollElement: () => list.current,
    estimateSize: () => NODE_OPTION_HEIGHT,
    overscan: 4,
    initialRect: { width: 280, height: maxMenuHeight },
  });

  useLayoutEffect(() => {
    if (!open) return;
    list.current?.focus({ preventScroll: true });
    virtualizer.scrollToIndex(Math.max(0, options.indexOf(value)), { align: "center" });
    // Only when the menu opens: later changes of the list keep the reader's place.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const pick = (name: string) => {
    onChange(name);
    close(true);
  };

  const onKey = (event: KeyboardEvent) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      return close(true);
    }
    if (event.key === "Tab") return close(false);
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      if (options[active] !== undefined) pick(options[active]);
      return;
    }
    const last = options.length - 1;
    const next =
      event.key === "ArrowDown" ? Math.min(last, active + 1)
      : event.key === "ArrowUp" ? Math.max(0, active - 1)
      : event.key === "Home" ? 0
      : event.key === "End" ? last
      : event.key === "PageDown" ? Math.min(last, active + 5)
      : event.key === "PageUp" ? Math.max(0, active - 5)
      : null;
    if (next === null || last < 0) return;
    event.preventDefault();
    setActive(next);
    virtualizer.scrollToIndex(next);
  };

  const up = placement?.direction === "up";
  const items = virtualizer.getVirtualItems();
  const height = Math.min(maxMenuHeight, options.length * NODE_OPTION_HEIGHT + 12);
  return (
    <div>
      <button
        ref={face}
        type="button"
        className="varnox-select-face"
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-label={label}
        onClick={toggle}
      >
        <span className="min-w-0 flex-1">{renderFace(open)}</span>
        <ChevronsUpDown size={12} aria-hidden style={{ color: open ? "var(--varnox-blue)" : "var(--varnox-label-tertiary)", flex: "none" }} />
      </button>
      <Portal>
        <AnimatePresence>
          {open && placement && (
            <motion.div
              key="menu"
              ref={menu}
              className="varnox-menu"
              style={{
                left: placement.left,
                width: placement.width,
                ...(up ? { bottom: placement.offset } : { top: placement.offset }),
                transformOrigin: up ? "bottom center" : "top center",
              }}
              initial={reduced ? { opacity: 0 } : { opacity: 0, scale: 0.96, y: up ? 6 : -6 }}
              animate={{ opacity: 1, scale: 1, y: 0, transition: { duration: reduced ? 0 : 0.16, ease: "easeOut" } }}
              exit={{ opacity: 0, transition: { duration: reduced ? 0 : 0.1 } }}
            >
              <div
                ref={list}
                id={listId}
                role="listbox"
                aria-label={label}
                tabIndex={0}
                aria-activedescendant={options.length > 0 ? `${listId}-${active}` : undefined}
                className="varnox-menu-list varnox-node-list"
                style={{ height, maxHeight: maxMenuHeight }}
                onKeyDown={onKey}
              >
                <div style={{ height: virtualizer.getTotalSize(), position: "relative" }}>
                  {items.map((item) => {
                    const name = options[item.index];
                    const selected = name === value;
                    return (
                      <div
                        key={item.key}
                        id={`${listId}-${item.index}`}
                        role="option"
                        aria-selected={selected}
                        data-active={item.index === active || undefined}
                        className="varnox-menu-option varnox-node-option"
                        style={{ position: "absolute", top: 0, left: 0, right: 0, height: NODE_OPTION_HEIGHT - 2, transform: `translateY(${item.start}px)` }}
                        onMouseEnter={() => setActive(item.index)}
                        onClick={() => pick(name)}
                      >
                        <span className="min-w-0 flex-1">{renderOption(name, selected)}</span>
                        <Check size={14} strokeWidth={2.5} aria-hidden style={{ flex: "none", visibility: selected ? "visible" : "hidden" }} />
                      </div>
                    );
                  })}
                </div>
              </div>
            </motion.div>
          )}
        </AnimatePresence>
      </Portal>
    </div>
  );
}
