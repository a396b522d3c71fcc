import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setConfigBuildForTests } from "../engine/serviceControl";
import { SECRET_CHANGED_EVENT } from "../settings";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { startMainWindowServices } from "./index";
import { failureText, onBackendLog, onStatusChanged, STATUS_CHANGED_EVENT } from "./listeners";
import { POLL_INTERVAL_MS, proxyEnvText, TRAY_ID, TrayMenu } from "./trayMenu";
import type { MenuSpec } from "../platform/menu";

let fake: FakeApp;
let running: boolean;
let trays: Set<string>;

const drain = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};

function install(settings: Record<string, unknown> = {}, handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  fake = installFakeApp(
    { clash_api_secret_key: "s", proxy_port_key: 7890, selected_subscription_identifier: "abc", ...settings },
    {
      is_running: () => ({ ok: running }),
      get_tray_icon: () => ({ ok: [137, 80, 78, 71] }),
      get_app_paths: () => ({ ok: { log_dir: "/l", data_dir: "/d", cache_dir: "/c", config_dir: "/cfg", local_data_dir: "/ld" } }),
      "plugin:tray|new": (args) => {
        const id = String((args.options as { id: string }).id);
        trays.add(id);
        return { ok: id };
      },
      "plugin:tray|get_by_id": (args) => ({ ok: trays.has(String(args.id)) }),
      "plugin:tray|set_menu": () => ({ ok: null }),
      "plugin:clipboard-manager|write_text": () => ({ ok: null }),
      "plugin:dialog|message": () => ({ ok: "Ok" }),
      "plugin:path|resolve_directory": () => ({ ok: "/cfg" }),
      read_logs: (args) => ({ ok: args.isError ? "" : "FATAL bad config" }),
      start: () => ({ ok: null }),
      stop: () => ({ ok: null }),
      ...handlers,
    },
  );
}

function menus(): MenuSpec[] {
  const created = fake.bridge.calls("plugin:tray|new").map((a) => (a.options as { menu: MenuSpec }).menu);
  return [...created, ...fake.bridge.calls("plugin:tray|set_menu").map((a) => a.menu as MenuSpec)];
}

beforeEach(() => {
  running = false;
  trays = new Set();
  vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => {
  fake.remove();
  setConfigBuildForTests();
  vi.useRealTimers();
});

describe("menu", () => {
  it("has show, enable (unchecked while stopped), copy_proxy and quit in the current language", async () => {
    install({ language: "zh" });
    const tray = new TrayMenu({ hasSubscriptions: async () => true });
    await tray.setup();
    tray.stop();
    expect(fake.bridge.calls("plugin:tray|new")[0].options).toMatchObject({ id: TRAY_ID, tooltip: "Varnox", icon: "iVBORw==" });
    expect(menus()[0].items.map((i) => ("id" in i ? [i.kind, i.id, i.text] : [i.kind]))).toEqual([
      ["item", "show", "仪表盘"],
      ["check", "enable", expect.any(String)],
      ["item", "copy_proxy", expect.any(String)],
      ["item", "quit", expect.any(String)],
    ]);
  });

  it("shows the developer submenu in order when the developer switch is on", async () => {
    install({ developer_toggle_key: true });
    const tray = new TrayMenu({ hasSubscriptions: async () => true });
    await tray.setup();
    tray.stop();
    const developer = menus()[0].items[3];
    expect(developer).toMatchObject({ kind: "submenu", id: "developer_menu" });
    expect((developer as { items: { id: string }[] }).items.map((i) => i.id)).toEqual([
      "open_advanced_settings",
      "devtools",
      "open_log_dir",
      "open_config_dir",
    ]);
    expect(menus()[0].items[4]).toMatchObject({ id: "quit" });
  });

  it("after a page reload reuses the tray and sets a new menu, never a second icon", async () => {
    install();
    trays.add(TRAY_ID);
    const tray = new TrayMenu({ hasSubscriptions: async () => true });
    await tray.setup();
    tray.stop();
    expect(fake.bridge.calls("plugin:tray|new")).toHaveLength(0);
    expect(fake.bridge.calls("plugin:tray|set_menu")).toHaveLength(1);
  });

  it("a failed tray creation is reported and later rebuilds do nothing", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    install({}, { "plugin:tray|new": () => ({ err: "no indicator" }) });
    const tray = new TrayMenu({ hasSubscriptions: async () => true });
    expect(await tray.setup()).toBeNull();
    await tray.rebuild();
    expect(error).toHaveBeenCalledWith("Error setting up tray icon:", "no indicator");
    expect(fake.bridge.calls("plugin:tray|set_menu")).toHaveLength(0);
  });

  it("copy_proxy puts the three export lines on the clipboard", async () => {
    expect(proxyEnvText(7890)).toBe(
      "export https_proxy=http://127.0.0.1:7890 \n export http_proxy=http://127.0.0.1:7890 \n export all_proxy=socks5://127.0.0.1:7890",
    );
    install();
    const tray = new TrayMenu({ hasSubscriptions: async () => true });
    await tray.setup();
    tray.stop();
    fake.bridge.dispatch("varnox://menu-event", { id: "copy_proxy" });
    await drain();
    expect(fake.bridge.calls("plugin:clipboard-manager|write_text")).toEqual([{ text: proxyEnvText(7890) }]);
  });
});

describe("poll", () => {
  it("rebuilds only when the running answer changed, and never overlaps", async () => {
    vi.useFakeTimers();
    let answer: (() => void) | null = null;
    let slow = false;
    install({}, {
      is_running: () =>
        slow ? new Promise((resolve) => (answer = () => resolve({ ok: running }))) : { ok: running },
    });
    const tray = new TrayMenu({ hasSubscriptions: async () => true });
    await tray.setup();
    const builtAfterSetup = tray.builds;
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 4);
    expect(tray.builds).toBe(builtAfterSetup);

    running = true;
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(tray.builds).toBe(builtAfterSetup + 1);
    expect((menus().at(-1)!.items[1] as { checked: boolean }).checked).toBe(true);

    slow = true;
    const polls = fake.bridge.calls("is_running").length;
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 5);
    expect(fake.bridge.calls("is_running").length).toBe(polls + 1);
    answer!();
    tray.stop();
  });

  it("an idle poll is one bridge call: the secret comes from memory, and a stored new one is picked up", async () => {
    vi.useFakeTimers();
    install();
    const tray = new TrayMenu({ hasSubscriptions: async () => true });
    await tray.setup();
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    const sentBefore = fake.bridge.sent.length;
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 10);
    expect(fake.bridge.sent.slice(sentBefore).map((m) => m.cmd)).toEqual(Array(10).fill("is_running"));
    expect(fake.bridge.calls("is_running").at(-1)).toEqual({ secret: "s" });

    // Another window stored a secret and said so: the next poll reads it once.
    fake.store.data().clash_api_secret_key = "t";
    fake.bridge.dispatch(SECRET_CHANGED_EVENT, null);
    const reads = fake.bridge.calls("plugin:store|get").length;
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS * 3);
    expect(fake.bridge.calls("plugin:store|get").length).toBe(reads + 1);
    expect(fake.bridge.calls("is_running").at(-1)).toEqual({ secret: "t" });
    tray.stop();
  });

  it("a failed poll is reported and the next one tries again", async () => {
    vi.useFakeTimers();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    install();
    const tray = new TrayMenu({ hasSubscriptions: async () => true });
    await tray.setup();
    fake.bridge.on("is_running", () => ({ err: "down" }));
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect(error).toHaveBeenCalledWith("Failed to poll running status:", "down");
    fake.bridge.on("is_running", () => ({ ok: true }));
    await vi.advanceTimersByTimeAsync(POLL_INTERVAL_MS);
    expect((menus().at(-1)!.items[1] as { checked: boolean }).checked).toBe(true);
    tray.stop();
  });
});

// A tray set up over `settings`, whose config build answers /cfg/config.json
// or throws `buildError`; its poll stopped, so that each test drives it.
async function stoppedTray(
  settings: Record<string, unknown>,
  hasSubscriptions: boolean,
  buildError: unknown = null,
  handlers: Record<string, (args: Record<string, unknown>) => unknown> = {},
) {
  install(settings, handlers);
  setConfigBuildForTests(async () => {
    if (buildError) throw buildError;
    return "/cfg/config.json";
  });
  const tray = new TrayMenu({ hasSubscriptions: async () => hasSubscriptions });
  await tray.setup();
  tray.stop();
  return tray;
}

describe("enable", () => {
  async function choose(settings: Record<string, unknown>, hasSubscriptions: boolean, buildError: unknown = null) {
    await stoppedTray(settings, hasSubscriptions, buildError);
    fake.bridge.dispatch("varnox://menu-event", { id: "enable" });
    await drain();
    return fake.bridge.sent.map((m) => m.cmd).filter((c) => ["start", "stop", "plugin:dialog|message"].includes(c));
  }

  it("while stopped builds with the stored mode and starts", async () => {
    expect(await choose({ proxy_mode_key: "tun" }, true)).toEqual(["start"]);
    expect(fake.bridge.calls("start")).toEqual([{ path: "/cfg/config.json", mode: "TunProxy" }]);
  });

  it("without subscriptions shows the dialog and starts nothing", async () => {
    expect(await choose({}, false)).toEqual(["plugin:dialog|message"]);
  });

  it("after a failed build shows the error, stops and never starts on the stale file", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await choose({}, true, new Error("subscription_config_missing"))).toEqual(["plugin:dialog|message", "stop"]);
  });

  it("while running stops", async () => {
    running = true;
    expect(await choose({}, true)).toEqual(["stop"]);
  });
});

describe("enable mark", () => {
  const enableChecked = (menu: MenuSpec) => (menu.items.find((i) => "id" in i && i.id === "enable") as { checked: boolean }).checked;

  // GTK ticks the item as it is clicked; every way out of the action sets a
  // new menu whose mark says what runs.
  it.each([
    ["no subscription", {}, false, null, {}],
    ["the build fails", {}, true, new Error("subscription_config_missing"), {}],
    ["the start is refused (port in use)", {}, true, null, { start: () => ({ err: "PORT_OCCUPIED_CANNOT_START:7890: held by pid 4242" }) }],
    ["the start succeeds", {}, true, null, {}],
  ])("clicked while stopped, %s: the menu is rebuilt", async (_name, settings, hasSubscriptions, buildError, handlers) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    await stoppedTray(settings, hasSubscriptions, buildError, handlers);
    const before = menus().length;
    fake.bridge.dispatch("varnox://menu-event", { id: "enable" });
    await drain();
    expect(menus().length).toBe(before + 1);
    expect(enableChecked(menus().at(-1)!)).toBe(false);
  });

  it("of overlapping rebuilds, the actions are those of the menu shown", async () => {
    const tray = await stoppedTray({}, true);
    // An older rebuild saw the engine running, but its answer comes last;
    // the newer one saw it stopped and its menu is the one set.
    let answerOld: (value: unknown) => void = () => {};
    fake.bridge.on("is_running", () => new Promise((resolve) => (answerOld = resolve)));
    const older = tray.rebuild();
    await drain();
    fake.bridge.on("is_running", () => ({ ok: false }));
    await tray.rebuild();
    answerOld({ ok: true });
    await older;
    expect(enableChecked(menus().at(-1)!)).toBe(false);
    fake.bridge.dispatch("varnox://menu-event", { id: "enable" });
    await drain();
    // The unticked item that was shown starts; it does not stop.
    expect(fake.bridge.calls("start")).toHaveLength(1);
    expect(fake.bridge.calls("stop")).toHaveLength(0);
  });
});

describe("main-window services", () => {
  it("listen at once, set the tray up only on its turn, and never after a stop", async () => {
    install();
    let setUp: (() => void) | null = null;
    const stop = startMainWindowServices({ hasSubscriptions: async () => true }, (task) => (setUp = task));
    await drain();
    expect(fake.bridge.calls("plugin:tray|new")).toHaveLength(0);
    // A status change before the tray exists is heard and rebuilds nothing.
    fake.bridge.dispatch(STATUS_CHANGED_EVENT, { code: 0, signal: null });
    await drain();
    expect(console.log).toHaveBeenCalledWith("status-changed:", { code: 0, signal: null });
    expect(fake.bridge.calls("plugin:tray|set_menu")).toHaveLength(0);

    setUp!();
    await drain();
    expect(fake.bridge.calls("plugin:tray|new")).toHaveLength(1);
    stop();

    const later = startMainWindowServices({ hasSubscriptions: async () => true }, (task) => (setUp = task));
    later();
    setUp!();
    await drain();
    expect(fake.bridge.calls("plugin:tray|new")).toHaveLength(1);
  });
});

describe("listeners", () => {
  it.each<[string, unknown, number]>([
    ["code 1 shows the dialog first", { code: 1, signal: null }, 1],
    ["code 0 shows none", { code: 0, signal: null }, 0],
    ["a stop (null) shows none", null, 0],
  ])("status-changed: %s and rebuilds", async (_name, payload, dialogs) => {
    install();
    const order: string[] = [];
    fake.bridge.on("plugin:dialog|message", (args) => {
      order.push(`dialog:${String(args.message)}`);
      return { ok: "Ok" };
    });
    await onStatusChanged(payload, async () => void order.push("rebuild"));
    expect(order).toHaveLength(dialogs + 1);
    expect(order.at(-1)).toBe("rebuild");
    if (dialogs) expect(order[0]).toBe("dialog:Connect failed, please restart your computer if the issue persists\n\nFATAL bad config");
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["both buffers fail: the notice alone", { false: { err: "gone" }, true: { err: "gone" } }, ""],
    ["the error buffer fails: the output that was read", { false: { ok: "FATAL bad config" }, true: { err: "gone" } }, "\n\nFATAL bad config"],
    ["the output buffer fails: the error lines that were read", { false: { err: "gone" }, true: { ok: "E1" } }, "\n\nE1"],
  ])("a failing read_logs still shows the dialog and rebuilds (%s)", async (_name, replies, tail) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    install({}, { read_logs: (args) => replies[String(args.isError)] });
    const order: string[] = [];
    fake.bridge.on("plugin:dialog|message", (args) => {
      order.push(`dialog:${String(args.message)}`);
      return { ok: "Ok" };
    });
    await onStatusChanged({ code: 1, signal: null }, async () => void order.push("rebuild"));
    expect(order).toEqual([`dialog:Connect failed, please restart your computer if the issue persists${tail}`, "rebuild"]);
    expect(error).toHaveBeenCalledWith("Failed to read core logs:", expect.anything());
  });

  it("failureText adds each non-blank buffer after a blank line", () => {
    install();
    expect(failureText(" \n", "E1\nE2")).toBe("Connect failed, please restart your computer if the issue persists\n\nE1\nE2");
  });

  it("backend-log: level 1 is an error, level 0 a log line, no payload nothing", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    onBackendLog([1, "gsettings failed"]);
    onBackendLog([0, "proxy set"]);
    onBackendLog(null);
    expect(error.mock.calls).toEqual([["gsettings failed"]]);
    expect(log.mock.calls).toEqual([["proxy set"]]);
  });
});
