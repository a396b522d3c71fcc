// Menus are described on the page and handed to the backend whole, as a
// MenuSpec, when they are set on a tray; a change is a new menu, never an
// edit in place. The backend reports an activated item as the event
// "varnox://menu-event" with {id} to the page that set the menu (and to its
// own menu handler, which acts on ids it knows such as "show" and "quit").
//
// MenuSpec = {items: ItemSpec[]}
// ItemSpec = {kind: "item",      id, text, enabled}
//          | {kind: "check",     id, text, enabled, checked}
//          | {kind: "submenu",   id, text, enabled, items: ItemSpec[]}
//          | {kind: "separator"}
import { addListener, type UnlistenFn } from "./core";

export type ItemSpec =
  | { kind: "item"; id: string; text: string; enabled: boolean }
  | { kind: "check"; id: string; text: string; enabled: boolean; checked: boolean }
  | { kind: "submenu"; id: string; text: string; enabled: boolean; items: ItemSpec[] }
  | { kind: "separator" };

export interface MenuSpec {
  items: ItemSpec[];
}

type Action = (id: string) => void;

// id -> action of the most recently built item with that id.
const actions = new Map<string, Action>();
let menuListener: UnlistenFn | null = null;
let nextId = 1;

function register(id: string, action: Action | undefined): void {
  if (!action) {
    actions.delete(id);
    return;
  }
  actions.set(id, action);
  menuListener ??= addListener<{ id: string }>("varnox://menu-event", (m) => {
    const itemId = m.payload?.id;
    if (typeof itemId === "string") actions.get(itemId)?.(itemId);
  });
}

interface ItemOptions {
  id?: string;
  text: string;
  enabled?: boolean;
  action?: Action;
}

export interface MenuEntry {
  toSpec(): ItemSpec;
}

export class MenuItem implements MenuEntry {
  protected constructor(readonly id: string, readonly text: string, readonly enabled: boolean) {}

  static async new(options: ItemOptions): Promise<MenuItem> {
    const id = options.id ?? `varnox-menu-${nextId++}`;
    register(id, options.action);
    return new MenuItem(id, options.text, options.enabled ?? true);
  }

  toSpec(): ItemSpec {
    return { kind: "item", id: this.id, text: this.text, enabled: this.enabled };
  }
}

export class CheckMenuItem implements MenuEntry {
  private constructor(readonly id: string, readonly text: string, readonly enabled: boolean, readonly checked: boolean) {}

  static async new(options: ItemOptions & { checked?: boolean }): Promise<CheckMenuItem> {
    const id = options.id ?? `varnox-menu-${nextId++}`;
    register(id, options.action);
    return new CheckMenuItem(id, options.text, options.enabled ?? true, options.checked ?? false);
  }

  toSpec(): ItemSpec {
    return { kind: "check", id: this.id, text: this.text, enabled: this.enabled, checked: this.checked };
  }
}

export class Submenu implements MenuEntry {
  private constructor(readonly id: string, readonly text: string, readonly enabled: boolean, readonly items: MenuEntry[]) {}

  static async new(options: { id?: string; text: string; enabled?: boolean; items: MenuEntry[] }): Promise<Submenu> {
    return new Submenu(options.id ?? `varnox-menu-${nextId++}`, options.text, options.enabled ?? true, options.items);
  }

  toSpec(): ItemSpec {
    return { kind: "submenu", id: this.id, text: this.text, enabled: this.enabled, items: this.items.map((i) => i.toSpec()) };
  }
}

export const PredefinedMenuItem = {
  async new(_options: { item: "Separator" }): Promise<MenuEntry> {
    return { toSpec: () => ({ kind: "separator" }) };
  },
};

export class Menu {
  private constructor(readonly items: MenuEntry[]) {}

  static async new(options: { items?: MenuEntry[] } = {}): Promise<Menu> {
    return new Menu(options.items ?? []);
  }

  toSpec(): MenuSpec {
    return { items: this.items.map((i) => i.toSpec()) };
  }
}
