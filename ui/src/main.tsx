// The page's entry. The main window's first frame, its home screen, is in the
// page itself (rendered at build time, see shell/prerender.tsx), so the
// interface's code starts only after that frame is drawn: compiling and
// running it first would hold the frame back. Other windows start at once.
import "./index.css";

const start = () => void import("./start");

const frame = document.documentElement.getAttribute("data-first-frame");
if ((frame === "en" || frame === "zh") && document.visibilityState !== "hidden" && typeof requestAnimationFrame === "function") {
  let started = false;
  const once = () => {
    if (started) return;
    started = true;
    start();
  };
  // A timer queued from the next animation frame runs once that frame is drawn.
  requestAnimationFrame(() => setTimeout(once, 0));
  // Frames that stall never keep the interface from starting.
  setTimeout(once, 300);
} else {
  start();
}
