import { createContext, useContext } from "react";
import { initialEngineState, type EngineState } from "../engine/engineState";
import { useEngineState } from "../engine/engineStore";

export type { EngineState };

/** The newest engine state by epoch; idle with epoch 0 until the first arrives. */
export const EngineStateContext = createContext<EngineState>(initialEngineState);

export function useEngineStateContext(): EngineState {
  return useContext(EngineStateContext);
}

/** Subscribes to "engine-state", then reads the state, adopting only newer epochs (the page's one store). */
export function useEngineStateSubscription(): EngineState {
  return useEngineState();
}
