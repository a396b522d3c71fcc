import { act, cleanup, fireEvent, render, screen, within, configure } from "@testing-library/react";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setConfigBuildForTests } from "../../engine";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import { UpdateContext, type UpdateContextValue } from "../../updater/UpdateProvider";
import DeveloperOptionsScreen, { UA_PRESET_VALUES, uaPresetOf } from "./index";

// Mounting whole screens is slow on a loaded machine; the timings under test are fake or generous.
vi.setConfig({ testTimeout: 30_000 });
configure({ asyncUtilTimeout: 5000 });

let app: FakeApp;
let builds: number;
let trigger: ReturnType<typeof vi.fn<() => Promise<void>>>;

function setUp(settings: Record<string, unknown> = {}, handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  app = installFakeApp(settings, {
    is_running: () => ({ ok: false }),
    reload_config: () => ({ ok: null }),
    get_optimal_local_dns_server: () => ({ ok: "" }),
    ...handlers,
  });
}

async function mount() {
  trigger = vi.fn<() => Promise<void>>(async () => {});
  const update: UpdateContextValue = {
    updateInfo: null,
    downloadComplete: false,
    downloading: false,
    downloadProgress: 0,
    lastCheckTime: null,
    signatureThrottleUntil: 0,
    checkAndDownloadUpdate: async () => null,
  checkForUpdate: async () => ({ update: null, failure: null }),
    triggerImmediateCheck: trigger,
  };
  render(
    <UpdateContext.Provider value={update}>
      <DeveloperOptionsScreen />
    </UpdateContext.Provider>,
  );
  await elapse(0);
}

const elapse = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const row = (id: string) => document.querySelector<HTMLElement>(`[data-row="${id}"]`);
const sheet = () => screen.getByRole("dialog");

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date", "requestAnimationFrame", "cancelAnimationFrame"] });
  builds = 0;
  setConfigBuildForTests(async () => {
    builds++;
    return "/cfg/config.json";
  });
  for (const level of ["log", "debug", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  vi.spyOn(toast, "success");
  vi.spyOn(toast, "error");
  window.localStorage.clear();
});

afterEach(() => {
  cleanup();
  app?.remove();
  setConfigBuildForTests();
  vi.useRealTimers();
});

describe("DHCP row", () => {
  it("a read that overlaps a pending write does not undo the flip", async () => {
    let release!: () => void;
    setUp({ use_dhcp_key: false });
    // The DHCP write lands only when released, as a slow disk would have it.
    app.bridge.on("plugin:store|set", (args) => {
      const land = () => void (app.store.data()[String(args.key)] = args.value);
      if (args.key !== "use_dhcp_key") return land(), { ok: null };
      return new Promise((resolve) => (release = () => (land(), resolve({ ok: null }))));
    });
    await mount();
    const input = () => row("dhcp")!.querySelector("input")!;
    fireEvent.click(input());
    expect(input().checked).toBe(true);
    await elapse(1600);
    expect(app.store.data().use_dhcp_key).toBe(false);
    expect(input().checked).toBe(true);
    await act(async () => release());
    await elapse(600);
    expect(app.store.data().use_dhcp_key).toBe(true);
    expect(input().checked).toBe(true);
  });

  it.each([
    [false, 0, 0],
    [true, 1, 1],
  ])("turning DHCP on while running=%s rebuilds %d time(s) and reloads %d time(s) a second later", async (running, rebuilt, reloads) => {
    setUp({}, { is_running: () => ({ ok: running }) });
    await mount();
    fireEvent.click(row("dhcp")!.querySelector("input")!);
    await elapse(900);
    expect(app.bridge.calls("reload_config")).toHaveLength(0);
    await elapse(200);
    expect(app.store.data().use_dhcp_key).toBe(true);
    expect(builds).toBe(rebuilt);
    expect(app.bridge.calls("reload_config")).toHaveLength(reloads);
  });

  it("follows a change made elsewhere, and withdraws the direct DNS row while on", async () => {
    setUp({});
    await mount();
    expect(row("direct-dns")).not.toBeNull();
    app.store.data().use_dhcp_key = true;
    await elapse(600);
    expect(row("dhcp")!.querySelector("input")!.checked).toBe(true);
    expect(row("direct-dns")).toBeNull();
  });
});

describe("update stage", () => {
  it("offers dev once allowDev is set, and checks at once only when the stage changes", async () => {
    setUp({ stage_version_key: "stable" });
    await mount();
    fireEvent.click(row("update-stage")!);
    await elapse(0);
    expect(within(sheet()).getAllByRole("radio").map((r) => r.textContent)).toEqual(["Stable", "Beta"]);
    expect(document.querySelector('[data-note="allow-dev"]')!.textContent).toBe("Set allowDev=true in localStorage to enable developer version.");
    window.localStorage.setItem("allowDev", "true");
    await elapse(500);
    expect(within(sheet()).getAllByRole("radio").map((r) => r.textContent)).toEqual(["Stable", "Beta", "Dev"]);
    expect(document.querySelector('[data-note="allow-dev"]')).toBeNull();

    fireEvent.click(within(sheet()).getByRole("button", { name: "Confirm" }));
    await elapse(300);
    expect(trigger).not.toHaveBeenCalled();

    fireEvent.click(row("update-stage")!);
    await elapse(0);
    fireEvent.click(within(sheet()).getByRole("radio", { name: "Dev" }));
    fireEvent.click(within(sheet()).getByRole("button", { name: "Confirm" }));
    await elapse(300);
    expect(app.store.data().stage_version_key).toBe("dev");
    expect(trigger).toHaveBeenCalledTimes(1);
    expect(row("update-stage")!.textContent).toContain("Dev");
  });

  it("closing without confirming changes nothing", async () => {
    setUp({ tun_stack_key: "gvisor" });
    await mount();
    fireEvent.click(row("tun-stack")!);
    await elapse(0);
    fireEvent.click(within(sheet()).getAllByRole("radio")[2]);
    fireEvent.keyDown(document, { key: "Escape" });
    await elapse(300);
    expect(app.store.data().tun_stack_key).toBe("gvisor");
  });
});

describe("User-Agent", () => {
  it.each([
    ["default", "default"],
    [UA_PRESET_VALUES.sfa_1_12, "sfa_1_12"],
    ["MyAgent/1.0", "custom"],
    ["", "custom"],
  ])("stored %j opens on %s", (stored, preset) => {
    expect(uaPresetOf(stored)).toBe(preset);
  });

  it.each([
    ["   ", "User Agent cannot be empty", undefined],
    [" My/2 ", "User Agent saved", " My/2 "],
  ])("a custom text %j gives %j", async (text, message, stored) => {
    setUp({ user_agent_key: "Old/1" });
    await mount();
    fireEvent.click(row("user-agent")!);
    await elapse(0);
    const field = within(sheet()).getByRole("textbox");
    expect((field as HTMLInputElement).value).toBe("Old/1");
    fireEvent.change(field, { target: { value: text } });
    fireEvent.click(within(sheet()).getByRole("button", { name: "Save" }));
    await elapse(0);
    if (stored === undefined) {
      expect(toast.error).toHaveBeenCalledWith(message);
      expect(app.store.data().user_agent_key).toBe("Old/1");
    } else {
      expect(toast.success).toHaveBeenCalledWith(message);
      expect(app.store.data().user_agent_key).toBe(stored);
    }
  });

  it("a preset stores its value", async () => {
    setUp({});
    await mount();
    fireEvent.click(row("user-agent")!);
    await elapse(0);
    fireEvent.click(within(sheet()).getByRole("radio", { name: /android/ }));
    fireEvent.click(within(sheet()).getByRole("button", { name: "Save" }));
    await elapse(0);
    expect(app.store.data().user_agent_key).toBe(UA_PRESET_VALUES.sfa_1_12);
  });
});

describe("direct DNS", () => {
  it("opens on the fallback resolver and stores the trimmed text", async () => {
    setUp({});
    await mount();
    fireEvent.click(row("direct-dns")!);
    await elapse(0);
    const field = within(sheet()).getByRole("textbox") as HTMLInputElement;
    expect(field.value).toBe("223.5.5.5");
    fireEvent.change(field, { target: { value: "  2001:4860:4860::8888 " } });
    fireEvent.click(within(sheet()).getByRole("button", { name: "Save" }));
    await elapse(0);
    expect(app.store.data().direct_dns).toBe("2001:4860:4860::8888");
  });

  // The core refuses to start with a resolver that is no IP address.
  it.each(["not-an-ip", "dns.google", "1.1.1.1:53", "999.1.1.1"])("refuses %j, saying why, and keeps the stored resolver", async (typed) => {
    setUp({ direct_dns: "119.29.29.29" });
    await mount();
    fireEvent.click(row("direct-dns")!);
    await elapse(0);
    fireEvent.change(within(sheet()).getByRole("textbox"), { target: { value: ` ${typed} ` } });
    fireEvent.click(within(sheet()).getByRole("button", { name: "Save" }));
    await elapse(0);
    expect(toast.error).toHaveBeenCalledWith(`Enter an IP address, such as 119.29.29.29: ${typed} is none`);
    expect(app.store.data().direct_dns).toBe("119.29.29.29");
    expect(app.store.writes).toEqual([]);
  });
});

describe("helper and log window", () => {
  it.each([
    ["engine_probe", { ok: "pong 1.0" }, "success", "Companion replied: pong 1.0"],
    ["engine_probe", { err: "helper not found at /usr/lib/varnox/helper" }, "error", "Probe failed: helper not found at /usr/lib/varnox/helper"],
    ["engine_ensure_installed", { ok: null }, "success", "Privileged companion installed"],
  ])("%s answering %j shows a %s toast", async (cmd, reply, kind, text) => {
    setUp({}, { [cmd]: () => reply });
    await mount();
    fireEvent.click(row(cmd === "engine_probe" ? "helper-probe" : "helper-install")!);
    await elapse(0);
    expect(kind === "success" ? toast.success : toast.error).toHaveBeenCalledWith(text);
  });

  it("opens the log window by its tag", async () => {
    setUp({});
    await mount();
    fireEvent.click(row("log-window")!);
    await elapse(0);
    expect(app.bridge.calls("create_window")).toEqual([{ label: "sing-box-log", windowTag: "sing-box-log", title: "Log" }]);
  });
});
