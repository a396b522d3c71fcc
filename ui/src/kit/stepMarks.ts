// The marks of a step modal's steps, kept apart from the component so that
// the flows that compute them need no interface code.
export type StepMark = "done" | "error" | "active" | "idle";
export type StepOutcome = "success" | "error" | null;

export interface StepView {
  mark: StepMark;
  /** How far the rail below the marker is filled, 0 to 1. */
  fill: number;
}

/**
 * The steps' marks: every step done after a success; after an error the steps
 * before `at` done and `at` failed; while running, `at` active.
 */
export function stepMarksFor(outcome: StepOutcome, at: number, count = 3): StepView[] {
  return Array.from({ length: count }, (_, i) => {
    if (outcome === "success") return { mark: "done", fill: 1 };
    if (i < at) return { mark: "done", fill: 1 };
    if (i > at) return { mark: "idle", fill: 0 };
    return outcome === "error" ? { mark: "error", fill: 0 } : { mark: "active", fill: 0.5 };
  });
}
