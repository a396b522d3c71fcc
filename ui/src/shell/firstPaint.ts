// The moment the window's first view has been drawn. Work that the first
// screen does not need (the tray's menu, modules shown later) waits for it,
// so the first frame is not queued behind it.
import { useEffect, useState } from "react";

/** If the view never draws (a page hidden from the start has no frames), waiting ends after this. */
export const FIRST_PAINT_FALLBACK_MS = 1500;

type Task = () => void;

let painted = false;
let committed = false;
const waiting: Task[] = [];

function markPainted(): void {
  if (painted) return;
  painted = true;
  for (const task of waiting.splice(0)) {
    try {
      task();
    } catch (error) {
      console.error("[shell] a task after the first paint failed:", error);
    }
  }
}

/** Called once the root has committed its view; the frame that shows it is the first paint. */
export function firstViewCommitted(): void {
  if (committed) return;
  committed = true;
  // The start-up profile's mark: the interface is live (hydrated or rendered).
  performance.mark?.("varnox:interactive");
  // The main window's home screen is in the page before any code runs (a
  // build-time frame); this attribute says the interface behind it answers.
  document.documentElement.setAttribute("data-interface", "live");
  // A hidden page draws no frames and runs no animation-frame callbacks.
  if (document.visibilityState === "hidden" || typeof requestAnimationFrame !== "function") {
    setTimeout(markPainted, 0);
    return;
  }
  // A timer queued from the next animation frame runs once that frame is drawn.
  requestAnimationFrame(() => setTimeout(markPainted, 0));
  setTimeout(markPainted, FIRST_PAINT_FALLBACK_MS);
}

/** Runs `task` after the first paint (at once when it has happened). */
export function afterFirstPaint(task: Task): void {
  if (painted) {
    task();
    return;
  }
  waiting.push(task);
  // Never left waiting on a root that does not commit.
  setTimeout(markPainted, FIRST_PAINT_FALLBACK_MS);
}

/** False until the first paint, then true. */
export function useFirstPaint(): boolean {
  const [done, setDone] = useState(painted);
  useEffect(() => {
    if (done) return;
    let alive = true;
    afterFirstPaint(() => alive && setDone(true));
    return () => {
      alive = false;
    };
  }, [done]);
  return done;
}

export function resetFirstPaintForTests(): void {
  painted = false;
  committed = false;
  waiting.length = 0;
  document.documentElement.removeAttribute("data-interface");
}
