// The services of the main window's page: the tray with its menu and poll,
// and the two backend listeners. Started once per page load, in the window
// labelled "main" only.
import { listenBackendEvents } from "./listeners";
import { TrayMenu, type TrayDeps } from "./trayMenu";

export { failureText, onBackendLog, onStatusChanged } from "./listeners";
export { copyProxyEnv, proxyEnvText, TrayMenu, TRAY_ID, POLL_INTERVAL_MS } from "./trayMenu";

let current: TrayMenu | null = null;

/** The page's tray menu, once the main-window services run. */
export function trayMenu(): TrayMenu | null {
  return current;
}

/**
 * Sets up the tray and the listeners; answers the function that stops the
 * poll and the listeners. `whenToSetUpTray` may put the tray's set-up off
 * (the listeners' rebuilds do nothing until it is there).
 */
export function startMainWindowServices(
  deps?: TrayDeps,
  whenToSetUpTray: (setUp: () => void) => void = (setUp) => setUp(),
): () => void {
  const tray = new TrayMenu(deps);
  current = tray;
  let stopListening: (() => void) | null = null;
  let stopped = false;
  whenToSetUpTray(() => {
    if (!stopped) void tray.setup();
  });
  void listenBackendEvents(() => tray.rebuild()).then((stop) => {
    if (stopped) stop();
    else stopListening = stop;
  });
  return () => {
    stopped = true;
    tray.stop();
    stopListening?.();
    if (current === tray) current = null;
  };
}
