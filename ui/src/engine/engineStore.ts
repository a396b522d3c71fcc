// The page's one copy of the newest engine state. The main interface keeps it
// subscribed (useEngineState); flows that must wait for a state (a restart
// asked for while the engine is still starting) read it here.
import { useEffect, useSyncExternalStore } from "react";
import { EpochGate, initialEngineState, subscribeEngineState, type EngineState } from "./engineState";

let current: EngineState = initialEngineState;
let gate = new EpochGate();
const watchers = new Set<() => void>();
let stopSubscription: (() => void) | null = null;
let holders = 0;

function publish(state: EngineState): void {
  current = state;
  for (const watcher of [...watchers]) watcher();
}

export function currentEngineState(): EngineState {
  return current;
}

/** Calls `watcher` after every adopted state; returns its remover. */
export function watchEngineState(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => void watchers.delete(watcher);
}

/**
 * Keeps the backend subscription alive while at least one holder exists.
 * The gate outlives a re-subscription, so a restarted subscription never
 * adopts a state older than one already shown.
 */
export function holdEngineState(): () => void {
  holders++;
  stopSubscription ??= subscribeEngineState(publish, gate);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    holders--;
    if (holders === 0 && stopSubscription) {
      stopSubscription();
      stopSubscription = null;
    }
  };
}

/** Resolves with the first adopted state for which `done` holds (at once when the current one does). */
export function untilEngineState(done: (state: EngineState) => boolean, timeoutMs = 60_000): Promise<EngineState | null> {
  if (done(current)) return Promise.resolve(current);
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      remove();
      resolve(null);
    }, timeoutMs);
    const remove = watchEngineState(() => {
      if (!done(current)) return;
      clearTimeout(timer);
      remove();
      resolve(current);
    });
  });
}

/** The newest engine state by epoch; subscribes while the component is mounted. */
export function useEngineState(): EngineState {
  useEffect(() => holdEngineState(), []);
  return useSyncExternalStore(watchEngineState, currentEngineState, currentEngineState);
}

/** For tests: forget everything adopted, as a page reload does. */
export function resetEngineStoreForTests(): void {
  stopSubscription?.();
  stopSubscription = null;
  holders = 0;
  current = initialEngineState;
  gate = new EpochGate();
  watchers.clear();
}
