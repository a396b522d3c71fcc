import { act, cleanup, fireEvent, render, screen, waitFor, within, configure } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setConfigBuildForTests } from "../../engine";
import { EngineStateContext } from "../../shell/engineContext";
import { settle } from "../../test/fakeBridge";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import { UpdateContext, type UpdateContextValue } from "../../updater/UpdateProvider";
import { coreVersionNumber } from "../../utils/sing-box-version";
import { coreVersionFrom } from "./AboutSheet";
import SettingsScreen from "./index";
import { portDigits, portOf, PROXY_PORT_CHANGED_EVENT } from "./ProxyModeRow";
import { updatePhase } from "./UpdateRow";

// Mounting whole screens is slow on a loaded machine; the timings under test are fake or generous.
vi.setConfig({ testTimeout: 30_000 });
configure({ asyncUtilTimeout: 5000 });

let app: FakeApp;
let builds: number;

const idleUpdate: UpdateContextValue = {
  updateInfo: null,
  downloadComplete: false,
  downloading: false,
  downloadProgress: 0,
  lastCheckTime: null,
  signatureThrottleUntil: 0,
  checkAndDownloadUpdate: async () => null,
  checkForUpdate: async () => ({ update: null, failure: null }),
  triggerImmediateCheck: async () => {},
};

function setUp(settings: Record<string, unknown> = {}, handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  app = installFakeApp(settings, {
    get_lan_ip: () => ({ ok: "192.168.1.20" }),
    stop: () => ({ ok: null }),
    is_running: () => ({ ok: false }),
    reload_config: () => ({ ok: null }),
    "plugin:autostart|is_enabled": () => ({ ok: false }),
    "plugin:autostart|enable": () => ({ ok: null }),
    "plugin:autostart|disable": () => ({ ok: null }),
    "plugin:dialog|message": () => ({ ok: "Ok" }),
    ...handlers,
  });
}

async function mount(kind = "idle", update: UpdateContextValue = idleUpdate) {
  render(
    <EngineStateContext.Provider value={{ kind, epoch: 4 }}>
      <UpdateContext.Provider value={update}>
        <SettingsScreen />
      </UpdateContext.Provider>
    </EngineStateContext.Provider>,
  );
  await act(async () => settle(20));
}

const row = (id: string) => document.querySelector<HTMLElement>(`[data-row="${id}"]`)!;
const dialogEl = () => screen.getByRole("dialog");
const portField = () => within(dialogEl()).getByRole("textbox", { name: "Port" });
const saveButton = () => within(dialogEl()).getByRole("button", { name: "Save" }) as HTMLButtonElement;

beforeEach(() => {
  builds = 0;
  setConfigBuildForTests(async () => {
    builds++;
    return "/cfg/config.json";
  });
  for (const level of ["log", "debug", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  vi.spyOn(toast, "success");
  vi.spyOn(toast, "error");
  vi.spyOn(toast, "promise");
});

afterEach(() => {
  cleanup();
  app?.remove();
  setConfigBuildForTests();
});

describe("port text", () => {
  it.each([
    ["12a3", "123", 123],
    ["", "", null],
    ["70000", "70000", null],
    ["0080", "0080", 80],
    ["0", "0", null],
    ["65535", "65535", 65535],
    [" 8-0 ", "80", 80],
  ])("%j keeps %j and names port %j", (typed, kept, port) => {
    expect(portDigits(typed)).toBe(kept);
    expect(portOf(portDigits(typed))).toBe(port);
  });
});

describe("proxy sheet", () => {
  it.each([
    // typed, shown, error line, save enabled
    ["12a3", "123", false, true],
    ["", "", false, false],
    ["70000", "70000", true, false],
  ])("typing %j shows %j (error line %s, save enabled %s)", async (typed, shown, errorLine, enabled) => {
    setUp({ proxy_mode_key: "system", proxy_port_key: 7890 });
    await mount();
    fireEvent.click(row("proxy-mode"));
    await waitFor(() => expect(portField()).toBeTruthy());
    fireEvent.change(portField(), { target: { value: typed } });
    expect((portField() as HTMLInputElement).value).toBe(shown);
    expect(within(dialogEl()).queryByText("Port must be between 1 and 65535") !== null).toBe(errorLine);
    expect(saveButton().disabled).toBe(!enabled);
  });

  it("0080 against a saved 80 is no change: the sheet closes without stopping or storing", async () => {
    setUp({ proxy_mode_key: "manual", proxy_port_key: 80 });
    await mount("running");
    fireEvent.click(row("proxy-mode"));
    await waitFor(() => expect(portField()).toBeTruthy());
    fireEvent.change(portField(), { target: { value: "0080" } });
    const writes = app.store.writes.length;
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(app.bridge.calls("stop")).toHaveLength(0);
    expect(app.store.writes.length).toBe(writes);
  });

  it.each(["running", "starting"])("a new port while %s stops the engine first, stores a number and tells the LAN row", async (kind) => {
    setUp({ proxy_mode_key: "system", proxy_port_key: 6789 });
    const details: unknown[] = [];
    const listener = (event: Event) => details.push((event as CustomEvent).detail);
    window.addEventListener(PROXY_PORT_CHANGED_EVENT, listener);
    await mount(kind);
    expect(row("lan").textContent).toContain("192.168.1.20:6789");
    fireEvent.click(row("proxy-mode"));
    await waitFor(() => expect(portField()).toBeTruthy());
    fireEvent.change(portField(), { target: { value: "07891" } });
    fireEvent.keyDown(portField(), { key: "Enter" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    window.removeEventListener(PROXY_PORT_CHANGED_EVENT, listener);

    const stopAt = app.bridge.sent.findIndex((m) => m.cmd === "stop");
    const storeAt = app.bridge.sent.findIndex((m) => m.cmd === "plugin:store|set" && m.args.key === "proxy_port_key");
    expect(stopAt).toBeGreaterThanOrEqual(0);
    expect(stopAt).toBeLessThan(storeAt);
    expect(app.store.data().proxy_port_key).toBe(7891);
    expect(app.store.data().proxy_mode_key).toBe("system");
    expect(details).toEqual([7891]);
    expect(row("lan").textContent).toContain("192.168.1.20:7891");
    expect(row("proxy-mode").textContent).toContain("Port 7891");
    expect(toast.promise).toHaveBeenCalledWith(expect.any(Promise), expect.objectContaining({ success: "Saved, VPN stopped" }));
  });

  it("a new mode while idle stores it without stopping and confirms", async () => {
    setUp({ proxy_mode_key: "system" });
    await mount("idle");
    fireEvent.click(row("proxy-mode"));
    await waitFor(() => expect(portField()).toBeTruthy());
    fireEvent.click(within(dialogEl()).getByRole("radio", { name: /^Tun mode/ }));
    fireEvent.click(saveButton());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(app.bridge.calls("stop")).toHaveLength(0);
    expect(app.store.data().proxy_mode_key).toBe("tun");
    expect(toast.success).toHaveBeenCalledWith("Saved");
  });
});

describe("LAN row", () => {
  const lanSwitch = () => row("lan").querySelector("input")!;

  it.each([
    // stored flag, LAN address, dialog shown, stored after, config rebuilt
    [false, "", true, false, 0],
    [false, "127.0.0.1", true, false, 0],
    [false, "10.0.0.5", false, true, 1],
    [true, "", false, false, 1],
    [true, "127.0.0.1", false, false, 1],
  ])("flag %s with address %j: dialog %s, stored %s", async (flag, address, dialogShown, after, rebuilt) => {
    setUp({ allow_lan_key: flag }, { get_lan_ip: () => ({ ok: address }) });
    await mount();
    expect(lanSwitch().checked).toBe(flag);
    fireEvent.click(lanSwitch());
    await act(async () => settle(20));
    const dialogs = app.bridge.calls("plugin:dialog|message");
    expect(dialogs.length > 0).toBe(dialogShown);
    if (dialogShown) expect(dialogs[0]).toMatchObject({ kind: "error", title: "Error" });
    expect(app.store.data().allow_lan_key).toBe(after);
    expect(lanSwitch().checked).toBe(after);
    expect(builds).toBe(rebuilt);
  });

  it.each([
    // reload reply, switch and flag after, config.json after, dialog
    [{ ok: null }, true, "built", null],
    [{ err: "helper reload non-zero: Error accessing /run/varnox-tun" }, false, "running",
      "Reconnect failed, please check network\nhelper reload non-zero: Error accessing /run/varnox-tun"],
  ])("while connected, reload %j leaves the flag %s", async (reload, after, config, dialog) => {
    let file = "running";
    setUp({ allow_lan_key: false }, {
      get_lan_ip: () => ({ ok: "10.0.0.5" }),
      is_running: () => ({ ok: true }),
      reload_config: () => reload,
      "plugin:fs|read_text_file": () => ({ ok: file }),
      "plugin:fs|write_text_file": (args) => ((file = String(args.data)), { ok: null }),
    });
    setConfigBuildForTests(async () => ((file = "built"), "/cfg/config.json"));
    await mount("running");
    fireEvent.click(lanSwitch());
    await act(async () => settle(20));
    await waitFor(() => expect(app.bridge.calls("reload_config")).toHaveLength(1), { timeout: 3000 });
    await act(async () => settle(20));
    expect(lanSwitch().checked).toBe(after);
    expect(app.store.data().allow_lan_key).toBe(after);
    expect(file).toBe(config);
    expect(app.bridge.calls("plugin:dialog|message").map((d) => d.message)).toEqual(dialog === null ? [] : [dialog]);
  });

  it.each([
    ["192.168.1.20", "192.168.1.20:6789"],
    ["", "127.0.0.1:6789"],
  ])("address %j reads %s", async (address, shown) => {
    setUp({}, { get_lan_ip: () => ({ ok: address }) });
    await mount();
    expect(row("lan").querySelector("[data-lan-address]")!.textContent).toBe(shown);
  });

  it("ignores a port event whose detail is not an integer", async () => {
    setUp({ proxy_port_key: 1080 });
    await mount();
    act(() => void window.dispatchEvent(new CustomEvent(PROXY_PORT_CHANGED_EVENT, { detail: "9999" })));
    expect(row("lan").textContent).toContain(":1080");
  });
});

describe("language row", () => {
  it("a switch that cannot be stored (full disk) stays as it was and says why", async () => {
    setUp({ language: "en" });
    app.bridge.on("plugin:store|save", () => ({ err: "No space left on device (os error 28)" }));
    await mount();
    const languageSwitch = () => row("language").querySelector("input")!;
    expect(languageSwitch().checked).toBe(false);
    fireEvent.click(languageSwitch());
    await act(async () => settle(20));
    expect(languageSwitch().checked).toBe(false);
    expect(app.store.data().language).toBe("en");
    expect(toast.error).toHaveBeenCalledWith("Could not save the setting", expect.objectContaining({ description: "No space left on device (os error 28)" }));
  });
});

describe("autostart sheet", () => {
  it("reads the state, switches it and restores it when the service fails", async () => {
    let enabled = false;
    setUp({ auto_connect_key: true }, {
      "plugin:autostart|is_enabled": () => ({ ok: enabled }),
      "plugin:autostart|enable": () => ((enabled = true), { ok: null }),
      "plugin:autostart|disable": () => ({ err: "cannot remove the entry" }),
    });
    await mount();
    expect(row("autostart").textContent).toContain("Off");
    fireEvent.click(row("autostart"));
    await act(async () => settle(20));
    const autostartSwitch = () => row("autostart-switch").querySelector("input")!;
    expect(row("auto-connect").querySelector("input")!.checked).toBe(true);

    fireEvent.click(autostartSwitch());
    await act(async () => settle(20));
    expect(autostartSwitch().checked).toBe(true);
    expect(app.bridge.calls("plugin:autostart|enable")).toHaveLength(1);

    fireEvent.click(autostartSwitch());
    await act(async () => settle(20));
    expect(autostartSwitch().checked).toBe(true);
    expect(toast.error).toHaveBeenCalledWith("Failed to switch auto start");

    fireEvent.click(row("auto-connect").querySelector("input")!);
    await act(async () => settle(20));
    expect(app.store.data().auto_connect_key).toBe(false);
  });
});

describe("update row", () => {
  const offer = { version: "1.5.0", currentVersion: "1.4.43" };
  it.each([
    [{}, "idle", false, "Update"],
    [{ updateInfo: offer }, "available", true, "Update available"],
    [{ updateInfo: offer, downloading: true, downloadProgress: 41.6 }, "downloading", false, "42%"],
    [{ updateInfo: offer, downloadComplete: true }, "ready", false, "v1.5.0 ready to install"],
  ])("%j is phase %s (NEW %s)", async (fields, phase, isNew, text) => {
    setUp();
    const value = { ...idleUpdate, ...fields };
    expect(updatePhase(value)).toBe(phase);
    await mount("idle", value);
    expect(row("update").dataset.phase).toBe(phase);
    expect(row("update").textContent!.includes("NEW")).toBe(isNew);
    expect(row("update").textContent).toContain(text);
  });

  it.each([
    ["idle", {}, true],
    ["ready", { updateInfo: offer, downloadComplete: true }, false],
  ])("the signature pause disables the row in phase %s: %s", async (_phase, fields, disabled) => {
    setUp();
    await mount("idle", { ...idleUpdate, ...fields, signatureThrottleUntil: Date.now() + 60_000 });
    expect(row("update").getAttribute("aria-disabled")).toBe(disabled ? "true" : null);
  });

  it("a manual check that finds nothing says so", async () => {
    setUp();
    const check = vi.fn(async () => ({ update: null, failure: null }));
    await mount("idle", { ...idleUpdate, checkForUpdate: check });
    fireEvent.click(row("update"));
    await act(async () => settle(20));
    expect(check).toHaveBeenCalledTimes(1);
    expect(app.bridge.calls("plugin:dialog|message")[0]).toMatchObject({ kind: "info", title: "Update" });
  });

  it("a failed install from the row shows the error dialog", async () => {
    setUp({}, { "plugin:dialog|message": (args) => ({ ok: args.buttons === "OkCancel" ? "Ok" : "Ok" }) });
    // Not installable (no install member): the sequence fails at once.
    await mount("idle", { ...idleUpdate, updateInfo: offer, downloadComplete: true });
    fireEvent.click(row("update"));
    await act(async () => settle(20));
    const dialogs = app.bridge.calls("plugin:dialog|message");
    expect(dialogs).toHaveLength(2);
    expect(dialogs[1]).toMatchObject({ kind: "error", title: "Error" });
  });
});

describe("about sheet", () => {
  it.each([
    ["sing-box version 1.14.1\nEnvironment: go", "1.14.1"],
    ["  sing-box version 1.12.12  ", "1.12.12"],
    ["sing-box 1.2", ""],
    ["", ""],
  ])("core version of %j is %j", (output, version) => {
    expect(coreVersionFrom(output)).toBe(version);
  });

  it("shows the User-Agent and copies it", async () => {
    setUp({}, { "plugin:clipboard-manager|write_text": () => ({ ok: null }) });
    await mount();
    fireEvent.click(row("about"));
    await act(async () => settle(20));
    const ua = document.querySelector("[data-user-agent]")!;
    expect(ua.textContent).toBe(`VOD/1.4.43 (linux x86_64 6.1.0; sing-box ${coreVersionNumber}; language en-US)`);
    expect(document.querySelector('[data-row="core-version"]')!.textContent).toContain("1.12.12");
    fireEvent.click(row("user-agent"));
    await act(async () => settle(20));
    expect(toast.promise).toHaveBeenCalled();
    expect(app.bridge.sent.some((m) => m.cmd.startsWith("plugin:clipboard") && JSON.stringify(m.args).includes("VOD/1.4.43"))).toBe(true);
  });
});
