import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { afterFirstPaint, FIRST_PAINT_FALLBACK_MS, firstViewCommitted, resetFirstPaintForTests } from "./firstPaint";

let visibility: DocumentVisibilityState;
let frames: FrameRequestCallback[];

beforeEach(() => {
  vi.useFakeTimers();
  resetFirstPaintForTests();
  visibility = "visible";
  frames = [];
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility);
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((callback) => frames.push(callback));
});

afterEach(() => {
  vi.useRealTimers();
});

const drawFrame = () => frames.splice(0).forEach((frame) => frame(performance.now()));

describe("after the first paint", () => {
  it("waits for the frame that follows the view's commit", () => {
    const task = vi.fn();
    afterFirstPaint(task);
    vi.advanceTimersByTime(10);
    expect(task).not.toHaveBeenCalled();
    // Journeys wait for this before they act: the build-time frame is on screen before any code runs.
    expect(document.documentElement.getAttribute("data-interface")).toBeNull();
    firstViewCommitted();
    expect(document.documentElement.getAttribute("data-interface")).toBe("live");
    vi.advanceTimersByTime(10);
    expect(task).not.toHaveBeenCalled();
    drawFrame();
    vi.advanceTimersByTime(0);
    expect(task).toHaveBeenCalledTimes(1);
    // From then on a task runs at once.
    const late = vi.fn();
    afterFirstPaint(late);
    expect(late).toHaveBeenCalledTimes(1);
  });

  it.each<[string, () => void, number]>([
    ["a page hidden from the start (no frames) goes on at the next turn", () => ((visibility = "hidden"), firstViewCommitted()), 0],
    ["a frame that never comes ends the wait after the fallback", () => firstViewCommitted(), FIRST_PAINT_FALLBACK_MS],
    ["a view that never commits ends it as well", () => {}, FIRST_PAINT_FALLBACK_MS],
  ])("%s", (_name, start, after) => {
    const task = vi.fn();
    afterFirstPaint(task);
    start();
    if (after > 0) {
      vi.advanceTimersByTime(after - 1);
      expect(task).not.toHaveBeenCalled();
    }
    vi.advanceTimersByTime(1);
    expect(task).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(FIRST_PAINT_FALLBACK_MS);
    drawFrame();
    expect(task).toHaveBeenCalledTimes(1);
  });

  it("a failing task is reported and the others still run", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const second = vi.fn();
    afterFirstPaint(() => {
      throw new Error("boom");
    });
    afterFirstPaint(second);
    visibility = "hidden";
    firstViewCommitted();
    vi.advanceTimersByTime(0);
    expect(second).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledWith("[shell] a task after the first paint failed:", expect.any(Error));
  });
});
