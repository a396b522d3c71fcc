// A press on the home screen may come before the subscription list has
// loaded (a quick click after launch). Read as "no subscription" it would
// send the user to add one they already have; instead the press waits for
// the list and then acts on it.
import { useCallback, useEffect, useRef } from "react";

/**
 * An asynchronous reader of the list's length: at once when the list has
 * loaded, otherwise as soon as it has.
 */
export function useLoadedCount(loaded: boolean, count: number): () => Promise<number> {
  const latest = useRef({ loaded, count });
  const waiting = useRef<((count: number) => void)[]>([]);
  useEffect(() => {
    latest.current = { loaded, count };
    if (loaded) for (const resolve of waiting.current.splice(0)) resolve(count);
  }, [loaded, count]);
  return useCallback(() => {
    if (latest.current.loaded) return Promise.resolve(latest.current.count);
    return new Promise<number>((resolve) => waiting.current.push(resolve));
  }, []);
}
