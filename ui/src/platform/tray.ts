// The system-tray icon (an indicator with a menu).
//
// Commands (icon: base64 PNG; menu: a MenuSpec of ./menu.ts):
//   plugin:tray|new {options: {id?: string, icon?: string | null, tooltip?: string,
//                              title?: string, menu?: MenuSpec | null,
//                              showMenuOnLeftClick?: boolean}}            -> string (the tray's id)
//   plugin:tray|get_by_id                    {id}                          -> boolean (it exists)
//   plugin:tray|remove_by_id                 {id}                          -> null
//   plugin:tray|set_menu                     {id, menu: MenuSpec | null}   -> null
//   plugin:tray|set_icon                     {id, icon: string | null}     -> null
//   plugin:tray|set_tooltip                  {id, tooltip: string | null}  -> null
//   plugin:tray|set_title                    {id, title: string | null}    -> null
//   plugin:tray|set_visible                  {id, visible: boolean}        -> null
//   plugin:tray|set_show_menu_on_left_click  {id, onLeft: boolean}         -> null
// Pointer events reach the page that created the tray as "varnox://tray-event"
// with {id, type: "Click" | "DoubleClick" | "Enter" | "Move" | "Leave"}, where
// the desktop's tray reports them at all.
import { addListener, invoke, type UnlistenFn } from "./core";
import { bytesToBase64, type BytesLike } from "./bytes";
import type { Menu } from "./menu";

export interface TrayIconEvent {
  id: string;
  type: "Click" | "DoubleClick" | "Enter" | "Move" | "Leave";
  [key: string]: unknown;
}

/** Raw PNG bytes, or base64 text of them. */
export type IconInput = BytesLike | string;

export interface TrayIconOptions {
  id?: string;
  icon?: IconInput | null;
  tooltip?: string;
  title?: string;
  menu?: Menu | null;
  showMenuOnLeftClick?: boolean;
  action?: (event: TrayIconEvent) => void;
}

function encodeIcon(icon: IconInput | null | undefined): string | null {
  if (icon === null || icon === undefined) return null;
  return typeof icon === "string" ? icon : bytesToBase64(icon);
}

export class TrayIcon {
  private unlisten: UnlistenFn | null = null;

  private constructor(readonly id: string) {}

  static async new(options: TrayIconOptions = {}): Promise<TrayIcon> {
    const id = await invoke<string>("plugin:tray|new", {
      options: {
        id: options.id,
        icon: encodeIcon(options.icon),
        tooltip: options.tooltip,
        title: options.title,
        menu: options.menu ? options.menu.toSpec() : null,
        showMenuOnLeftClick: options.showMenuOnLeftClick,
      },
    });
    const tray = new TrayIcon(id);
    const action = options.action;
    if (action) {
      tray.unlisten = addListener<TrayIconEvent>("varnox://tray-event", (m) => {
        if (m.payload?.id === id) action(m.payload);
      });
    }
    return tray;
  }

  static async getById(id: string): Promise<TrayIcon | null> {
    return (await invoke<boolean>("plugin:tray|get_by_id", { id })) ? new TrayIcon(id) : null;
  }

  async setMenu(menu: Menu | null): Promise<void> {
    await invoke("plugin:tray|set_menu", { id: this.id, menu: menu ? menu.toSpec() : null });
  }

  async setIcon(icon: IconInput | null): Promise<void> {
    await invoke("plugin:tray|set_icon", { id: this.id, icon: encodeIcon(icon) });
  }

  async setTooltip(tooltip: string | null): Promise<void> {
    await invoke("plugin:tray|set_tooltip", { id: this.id, tooltip });
  }

  async setTitle(title: string | null): Promise<void> {
    await invoke("plugin:tray|set_title", { id: this.id, title });
  }

  async setVisible(visible: boolean): Promise<void> {
    await invoke("plugin:tray|set_visible", { id: this.id, visible });
  }

  async setShowMenuOnLeftClick(onLeft: boolean): Promise<void> {
    await invoke("plugin:tray|set_show_menu_on_left_click", { id: this.id, onLeft });
  }

  async close(): Promise<void> {
    this.unlisten?.();
    this.unlisten = null;
    await invoke("plugin:tray|remove_by_id", { id: this.id });
  }
}
