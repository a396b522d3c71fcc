// Engine states as the backend publishes them, and the one rule every window
// follows: a state is adopted only when its epoch is newer than the last one
// seen, so a late reply or a reordered event can never roll the view back.

export interface EngineState {
  kind: string;
  epoch: number;
  [key: string]: unknown;
}

export const initialEngineState: EngineState = { kind: "idle", epoch: 0 };

export function isEngineState(value: unknown): value is EngineState {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const v = value as Record<string, unknown>;
  return typeof v.kind === "string" && typeof v.epoch === "number" && Number.isFinite(v.epoch);
}

/** The incoming state when it is well-formed and newer, else the current one. */
export function adoptNewer(current: EngineState, incoming: unknown): EngineState {
  return isEngineState(incoming) && incoming.epoch > current.epoch ? incoming : current;
}

/**
 * Compact JSON in a fixed member order ("kind", "epoch", then the rest by
 * name): the order members arrive in is not kept across the bridge.
 */
export function formatEngineState(state: EngineState): string {
  const { kind, epoch, ...rest } = state;
  const ordered: Record<string, unknown> = { kind, epoch };
  for (const key of Object.keys(rest).sort()) ordered[key] = rest[key];
  return JSON.stringify(ordered);
}

/** The window tag of the page address; "main" when absent. */
export function readWindowTag(search: string): { tag: string; present: boolean } {
  const tag = new URLSearchParams(search).get("windowTag");
  return tag === null ? { tag: "main", present: false } : { tag, present: true };
}
