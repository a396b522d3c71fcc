// Services that belong to the window labelled "main" alone (the tray with
// its menu and the backend's listeners). The test is the window's label,
// not its tag: no other window starts them.
import { getConfig } from "../platform";
import { startMainWindowServices as startTrayAndListeners } from "../tray";
import { MAIN_WINDOW_LABEL } from "./windowTag";

export function isMainWindow(): boolean {
  return getConfig()?.windowLabel === MAIN_WINDOW_LABEL;
}

/** Starts them when this page is the main window's; answers whether it did. */
export function startMainWindowServices(): boolean {
  if (!isMainWindow()) return false;
  startTrayAndListeners();
  return true;
}
