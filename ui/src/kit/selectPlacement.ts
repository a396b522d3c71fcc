export interface MenuPlacement {
  direction: "up" | "down";
  left: number;
  width: number;
  /** Distance from the viewport's top (down) or bottom (up) edge. */
  offset: number;
}

export const MENU_GAP = 8;

/**
 * Where a menu of at most `maxHeight` opens for a face at `rect`: upward
 * only when the room below is short of the menu (plus 16 px) and there is
 * more room above than below.
 */
export function placeMenu(rect: Pick<DOMRect, "top" | "bottom" | "left" | "width">, viewportHeight: number, maxHeight: number): MenuPlacement {
  const below = viewportHeight - rect.bottom;
  const above = rect.top;
  const up = below < maxHeight + 16 && above > below;
  return {
    direction: up ? "up" : "down",
    left: rect.left,
    width: rect.width,
    offset: up ? viewportHeight - rect.top + MENU_GAP : rect.bottom + MENU_GAP,
  };
}
