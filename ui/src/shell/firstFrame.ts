// The first frame of the main window is its home screen rendered at build
// time (prerender.tsx), in the language and theme that first-frame.js
// (inlined in index.html by the build) picked from the hint kept here. The
// hint is only a guess for that frame: the stored settings stay the truth,
// read as before once the code runs, and the hint follows them each time
// they are adopted.
import type { Language } from "../texts";
import type { ThemePref } from "../settings";

export const FIRST_FRAME_KEY = "varnox.firstFrame";

export interface FirstFrameHint {
  language?: Language;
  theme?: ThemePref;
}

function readHint(): FirstFrameHint {
  try {
    const value: unknown = JSON.parse(window.localStorage.getItem(FIRST_FRAME_KEY) ?? "null");
    return value !== null && typeof value === "object" ? (value as FirstFrameHint) : {};
  } catch {
    return {};
  }
}

/** Notes a language or theme just adopted, for the next page's first frame. */
export function rememberFirstFrame(update: FirstFrameHint): void {
  try {
    const hint = { ...readHint(), ...update };
    const text = JSON.stringify({ language: hint.language, theme: hint.theme });
    if (window.localStorage.getItem(FIRST_FRAME_KEY) !== text) window.localStorage.setItem(FIRST_FRAME_KEY, text);
  } catch {
    // Without storage the first frame shows English with the desktop's colours, as before.
  }
}

/**
 * Takes over the build-time frame in `container`: answers its language when
 * it is the main interface's frame to hydrate, else clears the container
 * (another window's page, or a page built without the frame) and answers null.
 */
export function takeFirstFrame(container: HTMLElement): Language | null {
  const root = document.documentElement;
  const frame = root.getAttribute("data-first-frame");
  document.getElementById("varnox-first-frame-zh")?.remove();
  const shown = (frame === "en" || frame === "zh") && !root.hasAttribute("data-first-frame-pending") && container.firstElementChild;
  if (!shown) container.replaceChildren();
  root.removeAttribute("data-first-frame-pending");
  return shown ? frame : null;
}
