// The node drop-down: the kit's select look, with a virtualised menu so that
// a group of thousands of nodes opens at once and only the rows in view (and
// their latency reads) exist.
import { useVirtualizer } from "@tanstack/react-virtual";
import { useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { MenuPanel, OptionCheck, SelectFace, useMenuPopover, type SelectOption } from "../../kit";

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
  const popover = useMenuPopover(maxMenuHeight);
  const { open, close, listId } = popover;
  const [active, setActive] = useState(0);
  const list = useRef<HTMLDivElement>(null);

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

  // Escape is the popover's; the list moves an active row, since its option elements come and go.
  const onKey = (event: KeyboardEvent) => {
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

  const items = virtualizer.getVirtualItems();
  const height = Math.min(maxMenuHeight, options.length * NODE_OPTION_HEIGHT + 12);
  return (
    <div>
      <SelectFace popover={popover} label={label} onOpen={() => setActive(Math.max(0, options.indexOf(value)))}>
        {renderFace(open)}
      </SelectFace>
      <MenuPanel popover={popover}>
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
                  <OptionCheck selected={selected} />
                </div>
              );
            })}
          </div>
        </div>
      </MenuPanel>
    </div>
  );
}
