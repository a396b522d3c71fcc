// Engine states as the backend publishes them ("engine-state" events and the
// get_engine_state reply), and the rule every window follows: a state is
// adopted only when its epoch is greater than the greatest adopted so far, so
// a late reply or a reordered event can never roll the view back.
import { getEngineState } from "../backend/commands";
import { listen, type UnlistenFn } from "../platform";

export type EngineKind = "idle" | "starting" | "running" | "stopping" | "failed";

export interface EngineState {
  kind: string;
  epoch: number;
  [key: string]: unknown;
}

export const ENGINE_STATE_EVENT = "engine-state";

/** What a page shows before the backend has said anything. */
export const initialEngineState: EngineState = { kind: "idle", epoch: 0 };

export function isEngineState(value: unknown): value is EngineState {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  return typeof v.kind === "string" && typeof v.epoch === "number" && Number.isFinite(v.epoch);
}

/**
 * The greatest epoch adopted so far. It starts below every real epoch, so the
 * backend's first answer (epoch 0 right after launch) replaces the page's
 * initial state.
 */
export class EpochGate {
  constructor(private greatest = -1) {}

  get latest(): number {
    return this.greatest;
  }

  /** True (and remembered) when `value` is a state newer than everything adopted. */
  admit(value: unknown): value is EngineState {
    if (!isEngineState(value) || value.epoch <= this.greatest) return false;
    this.greatest = value.epoch;
    return true;
  }
}

/** The epoch of a running state, else null: streams reopen on each newer one. */
export function runningEpochOf(state: EngineState): number | null {
  return state.kind === "running" ? state.epoch : null;
}

/**
 * Subscribes first and asks second, so no transition between the two is lost.
 * `onState` is called with each adopted state; the returned function stops
 * everything, and an answer that arrives after it is dropped.
 */
export function subscribeEngineState(onState: (state: EngineState) => void, gate = new EpochGate()): () => void {
  let alive = true;
  let unlisten: UnlistenFn | null = null;
  const offer = (value: unknown) => {
    if (alive && gate.admit(value)) onState(value);
  };
  void (async () => {
    try {
      const remove = await listen<unknown>(ENGINE_STATE_EVENT, (m) => offer(m.payload));
      if (alive) unlisten = remove;
      else remove();
    } catch (error) {
      console.error("[engine-state] listen failed:", error);
    }
    if (!alive) return;
    try {
      offer(await getEngineState());
    } catch (error) {
      console.error("[engine-state] get_engine_state failed:", error);
    }
  })();
  return () => {
    alive = false;
    unlisten?.();
    unlisten = null;
  };
}
