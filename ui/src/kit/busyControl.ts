import type { MouseEvent } from "react";

/**
 * The props of a button that refuses presses while its work runs. It stays
 * enabled and marked aria-disabled, its press ignored: a disabled button
 * loses the keyboard focus to the page, so the next Enter would go nowhere
 * and Tab would start again at the top.
 */
export function busyControl<T extends Element>(busy: boolean, onPress: (event: MouseEvent<T>) => void) {
  return {
    "aria-disabled": busy || undefined,
    onClick: (event: MouseEvent<T>) => {
      if (busy) event.preventDefault();
      else onPress(event);
    },
  };
}
