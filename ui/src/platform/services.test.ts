// The service modules are thin, but what they put on the wire is the
// contract the backend implements; these tests pin it where a slip would
// lose data or call the wrong thing.
import { afterEach, describe, expect, it, vi } from "vitest";
import { Store } from "./store";
import { Database } from "./sql";
import { CheckMenuItem, Menu, MenuItem, PredefinedMenuItem, Submenu } from "./menu";
import { TrayIcon } from "./tray";
import { check } from "./updater";
import { getCurrentWindow } from "./window";
import * as dialog from "./dialog";
import * as fs from "./fs";
import { Channel } from "./core";
import { installFakeBridge } from "../test/fakeBridge";

afterEach(() => {
  delete window.webkit;
  if (window.__VARNOX__) delete window.__VARNOX__.config;
});

describe("store", () => {
  it("tells an absent key from a stored null, false or empty text", async () => {
    const data: Record<string, unknown> = { nul: null, no: false, empty: "" };
    const bridge = installFakeBridge({
      "plugin:store|load": () => ({ ok: null }),
      "plugin:store|get": ({ key }) => ({ ok: { exists: (key as string) in data, value: data[key as string] ?? null } }),
    });
    const store = await Store.load("settings.json", { autoSave: true });
    expect(bridge.calls("plugin:store|load")).toEqual([{ path: "settings.json", options: { autoSave: true } }]);
    expect(await store.get("missing")).toBeUndefined();
    expect(await store.get("nul")).toBeNull();
    expect(await store.get("no")).toBe(false);
    expect(await store.get("empty")).toBe("");
  });

  it("addresses every call by path and turns entries into pairs", async () => {
    const bridge = installFakeBridge({
      "plugin:store|load": () => ({ ok: null }),
      "plugin:store|set": () => ({ ok: null }),
      "plugin:store|save": () => ({ ok: null }),
      "plugin:store|entries": () => ({ ok: { a: 1, b: { c: [2] } } }),
    });
    const store = await Store.load("settings.json");
    await store.set("proxy_port_key", 7890);
    await store.set("cleared", undefined);
    await store.save();
    expect(await store.entries()).toEqual([
      ["a", 1],
      ["b", { c: [2] }],
    ]);
    expect(bridge.calls("plugin:store|set")).toEqual([
      { path: "settings.json", key: "proxy_port_key", value: 7890 },
      { path: "settings.json", key: "cleared", value: null },
    ]);
    expect(bridge.calls("plugin:store|save")).toEqual([{ path: "settings.json" }]);
  });

  it("a store that cannot be opened rejects with the backend's text", async () => {
    installFakeBridge({ "plugin:store|load": () => ({ err: "settings.json: not a JSON object" }) });
    await expect(Store.load("settings.json")).rejects.toBe("settings.json: not a JSON object");
  });
});

describe("sql", () => {
  it("passes statements with positional values, never pasted into the text", async () => {
    const bridge = installFakeBridge({
      "plugin:sql|load": () => ({ ok: "sqlite:data.db" }),
      "plugin:sql|execute": () => ({ ok: { rowsAffected: 1, lastInsertId: 9 } }),
      "plugin:sql|select": () => ({ ok: [{ id: 9, name: "it's" }] }),
    });
    const db = await Database.load("sqlite:data.db");
    const name = "x'); DROP TABLE subscriptions; --";
    expect(await db.execute("INSERT INTO subscriptions (name) VALUES (?)", [name])).toEqual({ rowsAffected: 1, lastInsertId: 9 });
    expect(await db.select("SELECT * FROM subscriptions WHERE id = ?", [9])).toEqual([{ id: 9, name: "it's" }]);
    await db.select("SELECT 1");
    expect(bridge.calls("plugin:sql|execute")).toEqual([
      { db: "sqlite:data.db", query: "INSERT INTO subscriptions (name) VALUES (?)", values: [name] },
    ]);
    expect(bridge.calls("plugin:sql|select")[1]).toEqual({ db: "sqlite:data.db", query: "SELECT 1", values: [] });
  });
});

describe("tray and menu", () => {
  async function buildMenu(onEnable: () => void, checked: boolean) {
    return Menu.new({
      items: [
        await MenuItem.new({ id: "show", text: "Dashboard" }),
        await CheckMenuItem.new({ id: "enable", text: "Enable proxy", checked, action: onEnable }),
        await Submenu.new({
          id: "developer_menu",
          text: "Developer",
          items: [await MenuItem.new({ id: "devtools", text: "DevTools", enabled: false })],
        }),
        await PredefinedMenuItem.new({ item: "Separator" }),
        await MenuItem.new({ id: "quit", text: "Quit" }),
      ],
    });
  }

  it("hands the whole menu to the backend as a spec", async () => {
    const bridge = installFakeBridge({ "plugin:tray|new": () => ({ ok: "tray-1" }) });
    const menu = await buildMenu(() => {}, true);
    await TrayIcon.new({ icon: new Uint8Array([137, 80, 78, 71]), tooltip: "Varnox", menu });
    expect(bridge.calls("plugin:tray|new")).toEqual([
      {
        options: {
          icon: "iVBORw==",
          tooltip: "Varnox",
          menu: {
            items: [
              { kind: "item", id: "show", text: "Dashboard", enabled: true },
              { kind: "check", id: "enable", text: "Enable proxy", enabled: true, checked: true },
              {
                kind: "submenu",
                id: "developer_menu",
                text: "Developer",
                enabled: true,
                items: [{ kind: "item", id: "devtools", text: "DevTools", enabled: false }],
              },
              { kind: "separator" },
              { kind: "item", id: "quit", text: "Quit", enabled: true },
            ],
          },
        },
      },
    ]);
  });

  it("a menu event runs the action of the latest menu built with that id", async () => {
    const old = vi.fn();
    const current = vi.fn();
    await buildMenu(old, false);
    await buildMenu(current, true);
    window.__VARNOX__!.dispatchEvent("varnox://menu-event", { id: "enable" });
    window.__VARNOX__!.dispatchEvent("varnox://menu-event", { id: "show" });
    expect(old).not.toHaveBeenCalled();
    expect(current).toHaveBeenCalledOnce();
  });

  it("tray events reach only the action of their own tray", async () => {
    installFakeBridge({ "plugin:tray|new": () => ({ ok: "tray-1" }), "plugin:tray|remove_by_id": () => ({ ok: null }) });
    const action = vi.fn();
    const tray = await TrayIcon.new({ action });
    window.__VARNOX__!.dispatchEvent("varnox://tray-event", { id: "other", type: "Leave" });
    window.__VARNOX__!.dispatchEvent("varnox://tray-event", { id: "tray-1", type: "Leave" });
    await tray.close();
    window.__VARNOX__!.dispatchEvent("varnox://tray-event", { id: "tray-1", type: "Leave" });
    expect(action.mock.calls).toEqual([[{ id: "tray-1", type: "Leave" }]]);
  });
});

describe("updater", () => {
  it("sends the check headers and reports download progress through a channel", async () => {
    const bridge = installFakeBridge({
      "plugin:updater|check": () => ({
        ok: { rid: 4, currentVersion: "1.4.43", version: "1.5.0", date: null, body: "notes", rawJson: {} },
      }),
      "plugin:updater|download": ({ onEvent }) => {
        const name = Channel.eventName(onEvent as number);
        window.__VARNOX__!.dispatchEvent(name, { event: "Started", data: { contentLength: 10 } });
        window.__VARNOX__!.dispatchEvent(name, { event: "Progress", data: { chunkLength: 10 } });
        window.__VARNOX__!.dispatchEvent(name, { event: "Finished" });
        return { ok: null };
      },
    });
    const update = await check({ headers: { Accept: "application/json", stage: "latest" }, timeout: 5000 });
    expect(bridge.calls("plugin:updater|check")).toEqual([
      { headers: [["accept", "application/json"], ["stage", "latest"]], timeout: 5000 },
    ]);
    expect(update?.version).toBe("1.5.0");
    const events: string[] = [];
    await update!.download((e) => events.push(e.event));
    expect(events).toEqual(["Started", "Progress", "Finished"]);
    // The channel is closed once the download answered.
    const channelId = bridge.calls("plugin:updater|download")[0].onEvent as number;
    window.__VARNOX__!.dispatchEvent(Channel.eventName(channelId), { event: "Finished" });
    expect(events).toHaveLength(3);
  });

  it("answers null when nothing newer is offered", async () => {
    installFakeBridge({ "plugin:updater|check": () => ({ ok: null }) });
    expect(await check()).toBeNull();
  });
});

describe("window, dialog and fs", () => {
  it("the current window is the injected label, and calls name it", async () => {
    const bridge = installFakeBridge({ "plugin:window|set_theme": () => ({ ok: null }) });
    window.__VARNOX__!.config = { windowLabel: "sing-box-log" };
    const win = getCurrentWindow();
    expect(win.label).toBe("sing-box-log");
    await win.setTheme(null);
    await win.setTheme("dark");
    expect(bridge.calls("plugin:window|set_theme")).toEqual([
      { label: "sing-box-log", value: null },
      { label: "sing-box-log", value: "dark" },
    ]);
  });

  it.each([
    ["Ok", true],
    ["Cancel", false],
  ])("confirm answers %s as %s", async (pressed, expected) => {
    const bridge = installFakeBridge({ "plugin:dialog|message": () => ({ ok: pressed }) });
    expect(await dialog.confirm("Install?", { title: "Update", kind: "info" })).toBe(expected);
    expect(bridge.calls("plugin:dialog|message")[0]).toEqual({ message: "Install?", title: "Update", kind: "info", buttons: "OkCancel" });
  });

  it("binary file data round-trips as base64", async () => {
    let stored = "";
    installFakeBridge({
      "plugin:fs|write_file": ({ data }) => ((stored = data as string), { ok: null }),
      "plugin:fs|read_file": () => ({ ok: stored }),
    });
    const bytes = Uint8Array.from({ length: 70000 }, (_, i) => i % 256);
    await fs.writeFile("cache.bin", bytes, { baseDir: "AppCache" });
    const read = await fs.readFile("cache.bin", { baseDir: "AppCache" });
    // Longer than one encoding chunk (32 KiB), so the chunk joins are covered.
    expect(Buffer.from(read).equals(Buffer.from(bytes))).toBe(true);
  });
});
