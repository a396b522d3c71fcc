// The page's own window and the others, by label.
//
// Commands "plugin:window|<command>", all with {label: string} naming the
// target window:
//   show, hide, minimize, set_focus, close, destroy             -> null
//   is_visible, is_minimized, is_focused                         -> boolean
//   set_theme {label, value: "light" | "dark" | null}            -> null (null: follow the desktop)
//   theme                                                         -> "light" | "dark"
//   inner_size, outer_size                                        -> {width, height} (physical pixels)
//   inner_position, outer_position                                -> {x, y}
//   scale_factor                                                  -> number
//   title                                                         -> string
//   get_all_windows {}                                            -> string[] (labels)
// "close" asks the window to close (its close handler may refuse, e.g. the
// main window minimises instead); "destroy" closes it unconditionally.
//
// Events for one window's page only: "varnox://drag-drop" with
// {type: "enter" | "over" | "drop" | "leave", paths: string[], position: {x, y}}
// (paths only on enter and drop). Dropped paths become readable through fs.
import { getConfig, invoke, listen, type UnlistenFn } from "./core";

export type Theme = "light" | "dark";

export interface DragDropEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
  position?: { x: number; y: number };
}

export class VarnoxWindow {
  constructor(readonly label: string) {}

  private call<T = null>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return invoke<T>(`plugin:window|${command}`, { label: this.label, ...args });
  }

  show = () => this.call<null>("show").then(() => undefined);
  hide = () => this.call<null>("hide").then(() => undefined);
  minimize = () => this.call<null>("minimize").then(() => undefined);
  setFocus = () => this.call<null>("set_focus").then(() => undefined);
  close = () => this.call<null>("close").then(() => undefined);
  destroy = () => this.call<null>("destroy").then(() => undefined);
  isVisible = () => this.call<boolean>("is_visible");
  isMinimized = () => this.call<boolean>("is_minimized");
  isFocused = () => this.call<boolean>("is_focused");
  theme = () => this.call<Theme>("theme");
  innerSize = () => this.call<{ width: number; height: number }>("inner_size");
  outerSize = () => this.call<{ width: number; height: number }>("outer_size");
  innerPosition = () => this.call<{ x: number; y: number }>("inner_position");
  outerPosition = () => this.call<{ x: number; y: number }>("outer_position");
  scaleFactor = () => this.call<number>("scale_factor");
  title = () => this.call<string>("title");

  /** null follows the desktop's preference. */
  async setTheme(theme: Theme | null): Promise<void> {
    await this.call("set_theme", { value: theme });
  }

  onDragDropEvent(handler: (event: DragDropEvent) => void): Promise<UnlistenFn> {
    return listen<DragDropEvent>("varnox://drag-drop", (m) => handler(m.payload));
  }
}

let warnedNoLabel = false;

/**
 * This page's window. Its label comes from the run-time settings the backend
 * injects; outside the application (a plain browser) it is taken as "main".
 */
export function getCurrentWindow(): VarnoxWindow {
  const label = getConfig()?.windowLabel;
  if (typeof label === "string" && label !== "") return new VarnoxWindow(label);
  if (!warnedNoLabel) {
    warnedNoLabel = true;
    console.warn('[window] no window label injected, assuming "main"');
  }
  return new VarnoxWindow("main");
}

export async function getAllWindows(): Promise<VarnoxWindow[]> {
  const labels = await invoke<string[]>("plugin:window|get_all_windows");
  return labels.map((label) => new VarnoxWindow(label));
}
