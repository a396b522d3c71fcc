// Services that belong to the window labelled "main" alone (the tray with
// its menu and the backend's listeners). The test is the window's label,
// not its tag: no other window starts them.
import { getConfig } from "../platform";
import { afterFirstPaint } from "./firstPaint";
import { startMainWindowServices as startTrayAndListeners } from "../tray";
import { MAIN_WINDOW_LABEL } from "./windowTag";

export function isMainWindow(): boolean {
  return getConfig()?.windowLabel === MAIN_WINDOW_LABEL;
}

/**
 * Starts them when this page is the main window's; answers whether it did.
 * The listeners start at once; the tray waits for the first paint, as
 * building its menu is a dozen backend calls that the first screen's own
 * would queue behind.
 */
export function startMainWindowServices(): boolean {
  if (!isMainWindow()) return false;
  startTrayAndListeners(undefined, afterFirstPaint);
  return true;
}
