import { m } from "motion/react";
import { useLayoutEffect, type KeyboardEvent, type ReactNode } from "react";
import { MenuPanel, OptionCheck, SelectFace, useMenuPopover } from "./menuPopover";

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
  const popover = useMenuPopover(maxMenuHeight, disabled);
  const { open, menu, close } = popover;
  const selected = findSelected(options, value, isEqual);

  useLayoutEffect(() => {
    if (!open) return;
    const items = menu.current?.querySelectorAll<HTMLButtonElement>("[role=option]:not(:disabled)");
    const current = menu.current?.querySelector<HTMLButtonElement>('[role=option][aria-selected="true"]');
    (current ?? items?.[0])?.focus({ preventScroll: true });
  }, [open, menu]);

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

  return (
    <div className={className}>
      <SelectFace popover={popover} label={label} disabled={disabled}>
        {renderFace(selected, open)}
      </SelectFace>
      <MenuPanel popover={popover} onKeyDown={onMenuKey}>
        <div id={popover.listId} role="listbox" aria-label={label} className="varnox-menu-list" style={{ maxHeight: maxMenuHeight }}>
          {options.length === 0 ? (
            <div className="px-3 py-3 text-center text-[13px]" style={{ color: "var(--varnox-label-tertiary)" }}>
              {emptyText}
            </div>
          ) : (
            options.map((option, index) => {
              const isSelected = option === selected;
              return (
                <m.button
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
                  <OptionCheck selected={isSelected} />
                </m.button>
              );
            })
          )}
        </div>
      </MenuPanel>
    </div>
  );
}
