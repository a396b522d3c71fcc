// Whether a sheet risen from the bottom edge is up: toasts, which stand at
// the bottom, move to the top while one is, so as not to cover its fields
// and buttons.
import { useEffect, useSyncExternalStore } from "react";

let risen = 0;
const listeners = new Set<() => void>();

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

function change(by: number): void {
  risen += by;
  for (const listener of listeners) listener();
}

/** Counts the calling sheet as risen while `active`. */
export function useRisenSheet(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    change(1);
    return () => change(-1);
  }, [active]);
}

export function useRisenSheetShown(): boolean {
  return useSyncExternalStore(
    subscribe,
    () => risen > 0,
    () => false,
  );
}
