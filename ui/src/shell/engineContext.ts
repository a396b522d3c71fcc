import { createContext, useContext, useEffect, useState } from "react";
import { getEngineState } from "../backend/commands";
import { listen } from "../platform";
import { adoptNewer, initialEngineState, type EngineState } from "../scaffold/engineState";

export type { EngineState };

/** The newest engine state by epoch; idle with epoch 0 until the first arrives. */
export const EngineStateContext = createContext<EngineState>(initialEngineState);

export function useEngineStateContext(): EngineState {
  return useContext(EngineStateContext);
}

/** Subscribes to "engine-state", then reads the state, adopting only newer epochs. */
export function useEngineStateSubscription(): EngineState {
  const [state, setState] = useState<EngineState>(initialEngineState);
  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    void listen<unknown>("engine-state", (m) => setState((cur) => adoptNewer(cur, m.payload))).then((fn) => {
      if (alive) unlisten = fn;
      else fn();
    });
    getEngineState().then(
      (reply) => alive && setState((cur) => adoptNewer(cur, reply)),
      (error) => console.warn("[engine] get_engine_state failed:", error),
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);
  return state;
}
