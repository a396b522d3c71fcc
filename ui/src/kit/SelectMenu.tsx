import { Check, ChevronsUpDown } from "lucide-react";
import { AnimatePresence, motion } from "motion/react";
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { Portal } from "./Portal";
import { placeMenu, type MenuPlacement } from "./selectPlacement";

export interface SelectOption<V> {
  value: V;
  key: string;
  disabled?: boolean;
  [extra: string]: unknown;
}

export interface SelectMenuProps<V, O extends SelectOption<V>> {
  value: V;
  options: O[];
  onChange: (value: V) => void;
  renderFace: (selected: O | undefined, open: boolean) => ReactNode;
  renderOption: (option: O, selected: boolean) => ReactNode;
  disabled?: boolean;
  emptyText?: string;
  maxMenuHeight?: number;
  isEqual?: (a: V, b: V) => boolean;
  className?: string;
  /** Accessible name of the control. */
  label?: string;
}

export function findSelected<V, O extends SelectOption<V>>(options: O[], value: V, isEqual?: (a: V, b: V) => boolean): O | undefined {
  if (isEqual && value !== undefined && value !== null) return options.find((o) => isEqual(o.value, value));
  return options.find((o) => o.value === value);
}

/** A drop-down whose face and options the caller draws. */
export function SelectMenu<V, O extends SelectOption<V>>({
  value,
  options,
  onChange,
  renderFace,
  renderOption,
  disabled,
  emptyText = "—",
  maxMenuHeight = 240,
  isEqual,
  className,
  label,
}: SelectMenuProps<V, O>) {
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<MenuPlacement | null>(null);
  const face = useRef<HTMLButtonElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const listId = useId();
  const selected = findSelected(options, value, isEqual);

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) face.current?.focus({ preventScroll: true });
  }, []);

  const toggle = () => {
    if (disabled) return;
    if (open) return close(false);
    const rect = face.current?.getBoundingClientRect();
    if (rect) setPlacement(placeMenu(rect, window.innerHeight, maxMenuHeight));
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
        event.stopPropagation();
        close(true);
      }
    };
    // A menu drawn at fixed coordinates must not float away from its face.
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

  useLayoutEffect(() => {
    if (!open) return;
    const items = menu.current?.querySelectorAll<HTMLButtonElement>("[role=option]:not(:disabled)");
    const current = menu.current?.querySelector<HTMLButtonElement>('[role=option][aria-selected="true"]');
    (current ?? items?.[0])?.focus({ preventScroll: true });
  }, [open]);

  const onMenuKey = (event: KeyboardEvent) => {
    const step = event.key === "ArrowDown" ? 1 : event.key === "ArrowUp" ? -1 : 0;
    if (event.key === "Tab") return close(false);
    if (step === 0 && event.key !== "Home" && event.key !== "End") return;
    event.preventDefault();
    const items = [...(menu.current?.querySelectorAll<HTMLButtonElement>("[role=option]:not(:disabled)") ?? [])];
    if (items.length === 0) return;
    const index = items.indexOf(document.activeElement as HTMLButtonElement);
    const next = event.key === "Home" ? 0 : event.key === "End" ? items.length - 1 : (index + step + items.length) % items.length;
    items[next].focus();
  };

  const pick = (option: O) => {
    if (option.disabled) return;
    onChange(option.value);
    close(true);
  };

  const up = placement?.direction === "up";
  return (
    <div className={className}>
      <button
        ref={face}
        type="button"
        className="varnox-select-face"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-label={label}
        onClick={toggle}
      >
        <span className="min-w-0 flex-1">{renderFace(selected, open)}</span>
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
              initial={{ opacity: 0, scale: 0.96, y: up ? 6 : -6 }}
              animate={{ opacity: 1, scale: 1, y: 0, transition: { duration: 0.16, ease: "easeOut" } }}
              exit={{ opacity: 0, scale: 0.98, transition: { duration: 0.1 } }}
              onKeyDown={onMenuKey}
            >
              <div id={listId} role="listbox" aria-label={label} className="varnox-menu-list" style={{ maxHeight: maxMenuHeight }}>
                {options.length === 0 ? (
                  <div className="px-3 py-3 text-center text-[13px]" style={{ color: "var(--varnox-label-tertiary)" }}>
                    {emptyText}
                  </div>
                ) : (
                  options.map((option, index) => {
                    const isSelected = option === selected;
                    return (
                      <motion.button
                        key={option.key}
                        type="button"
                        role="option"
                        aria-selected={isSelected}
                        disabled={option.disabled}
                        className="varnox-menu-option"
                        initial={{ opacity: 0 }}
                        animate={{ opacity: 1, transition: { delay: Math.min(index, 8) * 0.012, duration: 0.12 } }}
                        onClick={() => pick(option)}
                      >
                        <span className="min-w-0 flex-1">{renderOption(option, isSelected)}</span>
                        <Check size={14} strokeWidth={2.5} aria-hidden style={{ flex: "none", visibility: isSelected ? "visible" : "hidden" }} />
                      </motion.button>
                    );
                  })
                )}
              </div>
            </motion.div>
          )}
        </AnimatePresence>
      </Portal>
    </div>
  );
}
