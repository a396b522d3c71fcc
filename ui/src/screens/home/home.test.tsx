import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { toast } from "sonner";
import { SWRConfig } from "swr";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LOCAL_FILE_EXPIRE_MS, resetSubscriptionStoreForTests } from "../../data";
import { setConfigBuildForTests, type EngineState } from "../../engine";
import { resetEngineStoreForTests } from "../../engine/engineStore";
import { installFakeHttp, type FakeReply, type RecordedRequest } from "../../test/engineSupport";
import { resetAutoConnectForTests } from "../../engine/useServiceActions";
import { AppContext, detachedAppContext, type AppContextValue } from "../../shell/contexts";
import { EngineStateContext } from "../../shell/engineContext";
import { installFakeApp, type FakeApp } from "../../test/fakeApp";
import { nodeDelayKey, nodeGroupKey, pruneNodeEntries } from "./checks";
import { CAPTIVE_RESUME_MS } from "./gate";
import HomeScreen, { phaseOf } from "./index";
import { loadRuleMode } from "./RuleModeSwitch";

// Whole screens over a real database; a loaded machine must not fail them on time alone.
vi.setConfig({ testTimeout: 30_000 });

describe("phase", () => {
  it.each([
    ["starting", "connecting", "connecting"],
    ["stopping", "connecting", "switching"],
    ["running", "on", "connected"],
    ["idle", "idle", "not_connected"],
    ["failed", "idle", "not_connected"],
  ])("%s is %s with %s", (kind, phase, statusKey) => {
    expect(phaseOf(kind)).toEqual({ phase, statusKey });
  });
});

describe("node cache", () => {
  it("drops the node entries of other epochs and nothing else", () => {
    const cache = new Map<string, unknown>([
      [nodeGroupKey(3), 1],
      [nodeDelayKey(3, "a"), 1],
      [nodeDelayKey(3, "b:c"), 1],
      [nodeGroupKey(7), 1],
      [nodeDelayKey(7, "a"), 1],
      ["get-subscriptions-list", 1],
    ]);
    expect(pruneNodeEntries(cache as never, 7)).toBe(3);
    expect([...cache.keys()]).toEqual([nodeGroupKey(7), nodeDelayKey(7, "a"), "get-subscriptions-list"]);
    expect(pruneNodeEntries(cache as never, null)).toBe(2);
    expect([...cache.keys()]).toEqual(["get-subscriptions-list"]);
  });
});

const ROWS = [
  { id: 1, identifier: "a1", name: "Provider A", subscription_url: "https://a", official_website: "http://a", used_traffic: 0, total_traffic: 1, expire_time: Date.UTC(2027, 2, 5, 12), last_update_time: 0 },
  { id: 2, identifier: "l1", name: "local.json", subscription_url: "file:///x.json", official_website: "http://a", used_traffic: 0, total_traffic: 1, expire_time: LOCAL_FILE_EXPIRE_MS, last_update_time: 0 },
  // A provider that sent no usage header: stored with the header's defaults.
  { id: 3, identifier: "n1", name: "No header", subscription_url: "https://n", official_website: "http://n", used_traffic: 2, total_traffic: 1, expire_time: 1000, last_update_time: 0 },
];

describe("home screen", () => {
  let fake: FakeApp;
  let rows: unknown[];
  let engine: EngineState;
  let context: AppContextValue;
  let captive: () => unknown;
  let ping: () => unknown;
  let confirmAnswer: string;
  let route: (request: RecordedRequest) => FakeReply;
  let requests: RecordedRequest[];
  let failRuleRead: boolean;

  function install(settings: Record<string, unknown> = {}) {
    fake = installFakeApp(
      { clash_api_secret_key: "s", proxy_mode_key: "manual", ...settings },
      {
        "plugin:sql|load": (args) => ({ ok: args.db }),
        "plugin:sql|select": () => ({ ok: rows }),
        "plugin:dialog|message": (args) => ({ ok: args.buttons === "OkCancel" ? confirmAnswer : "Ok" }),
        "plugin:path|resolve_directory": () => ({ ok: "/cfg" }),
        check_captive_portal_status: () => captive(),
        ping_google: () => ping(),
        get_captive_redirect_url: () => ({ ok: "http://login.portal.test/" }),
        open_browser: () => ({ ok: null }),
        stop: () => ({ ok: null }),
        start: () => ({ ok: null }),
        is_running: () => ({ ok: true }),
        reload_config: () => ({ ok: null }),
        prestart_check: () => ({ ok: { port_occupied: false, orphan_pids: [] } }),
      },
    );
    const data = fake.store.data();
    fake.bridge.on("plugin:store|get", (args) => {
      if (failRuleRead && args.key === "rule_mode_key") return { err: "store unreadable" };
      const key = String(args.key);
      return { ok: key in data ? { exists: true, value: data[key] } : { exists: false, value: null } };
    });
    requests = installFakeHttp(fake.bridge, (request) => route(request));
  }

  function view() {
    return (
      <SWRConfig value={{ provider: () => new Map(), dedupingInterval: 0 }}>
        <AppContext.Provider value={context}>
          <EngineStateContext.Provider value={engine}>
            <HomeScreen />
          </EngineStateContext.Provider>
        </AppContext.Provider>
      </SWRConfig>
    );
  }

  const flush = (ms = 0) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
  const dialogs = () => fake.bridge.calls("plugin:dialog|message");

  beforeEach(() => {
    vi.useFakeTimers();
    for (const level of ["log", "info", "warn", "error", "debug"] as const) vi.spyOn(console, level).mockImplementation(() => {});
    vi.spyOn(toast, "error");
    resetSubscriptionStoreForTests();
    resetEngineStoreForTests();
    resetAutoConnectForTests();
    setConfigBuildForTests(async () => "/cfg/config.json");
    rows = ROWS;
    engine = { kind: "idle", epoch: 1 };
    captive = () => ({ ok: 0 });
    ping = () => ({ ok: true });
    confirmAnswer = "Cancel";
    failRuleRead = false;
    route = () => ({ status: 404 });
    context = { ...detachedAppContext, setActiveScreen: vi.fn(), pendingDeepLinkChecked: true };
  });

  afterEach(() => {
    cleanup();
    fake.remove();
    setConfigBuildForTests();
    resetEngineStoreForTests();
    vi.useRealTimers();
  });

  it("with no subscription the tile sends to the configuration screen and starts nothing", async () => {
    rows = [];
    install();
    render(view());
    await flush();
    expect(screen.getByText("No configs")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Toggle connection" }));
    await flush();
    expect(context.setActiveScreen).toHaveBeenCalledWith("configuration");
    expect(dialogs().map((d) => d.message)).toEqual(["Please add config first"]);
    expect(fake.bridge.calls("prestart_check")).toEqual([]);
    expect(fake.bridge.calls("start")).toEqual([]);
  });

  // A quick click after launch comes before the list has loaded: it waits for
  // the list, then connects (or, with truly no subscription, asks once).
  it.each([
    ["with subscriptions connects", ROWS, 1, []],
    ["with none asks to add one", [], 0, ["Please add config first"]],
  ])("a press before the list has loaded waits for it; %s", async (_name, loaded, starts, asked) => {
    let release!: () => void;
    const gate = new Promise<void>((resolve) => (release = resolve));
    rows = loaded;
    install();
    fake.bridge.on("plugin:sql|select", async () => {
      await gate;
      return { ok: rows };
    });
    render(view());
    await flush();
    const tile = screen.getByRole("button", { name: "Toggle connection" });
    fireEvent.click(tile);
    fireEvent.click(tile);
    await flush(100);
    expect(dialogs()).toEqual([]);
    expect(context.setActiveScreen).not.toHaveBeenCalled();
    expect(fake.bridge.calls("prestart_check")).toEqual([]);
    release();
    await flush();
    await flush();
    expect(dialogs().map((d) => d.message)).toEqual(asked);
    expect(vi.mocked(context.setActiveScreen).mock.calls).toEqual(starts ? [] : [["configuration"]]);
    expect(fake.bridge.calls("prestart_check")).toHaveLength(starts);
    expect(fake.bridge.calls("start")).toHaveLength(starts);
  });

  it.each([
    ["starting", "Connecting", true],
    ["stopping", "Switching...", true],
    ["running", "Connected", false],
    ["idle", "Not connected", false],
  ])("while %s the status reads %s (tile refuses presses: %s)", async (kind, text, refuses) => {
    engine = { kind, epoch: 2 };
    install();
    render(view());
    await flush();
    const tile = screen.getByRole("button", { name: "Toggle connection" }) as HTMLButtonElement;
    // Busy, the tile keeps the keyboard focus (never the disabled attribute) and ignores the press.
    expect(tile.disabled).toBe(false);
    expect(tile.getAttribute("aria-disabled")).toBe(refuses ? "true" : null);
    if (refuses) {
      tile.focus();
      fireEvent.click(tile);
      await flush();
      expect(document.activeElement).toBe(tile);
      expect([...fake.bridge.calls("start"), ...fake.bridge.calls("stop"), ...fake.bridge.calls("prestart_check")]).toEqual([]);
    }
    expect(tile.getAttribute("aria-pressed")).toBe(String(kind === "running"));
    expect(screen.getByRole("status", { name: "" }).textContent).toBe(text);
    expect(screen.getByTestId("home-screen").dataset.phase).toBe(phaseOf(kind).phase);
  });

  it("a stored global is chosen at once; Rules while running stores rules and reloads the core", async () => {
    engine = { kind: "running", epoch: 4 };
    install({ rule_mode_key: "global" });
    render(view());
    await flush();
    expect(screen.getByRole("radio", { name: "Global" }).getAttribute("aria-checked")).toBe("true");
    fireEvent.click(screen.getByRole("radio", { name: "Rules" }));
    await flush(1500);
    expect(fake.store.data().rule_mode_key).toBe("rules");
    expect(fake.bridge.calls("reload_config").length).toBe(1);
    expect(fake.bridge.calls("start")).toEqual([]);
  });

  // What the screen shows is what runs: a change whose reload fails (no
  // helper, pkexec refused) is put back, on the screen, in the store and in
  // config.json, and the dialog gives the reload's own error.
  it.each([
    ["rule mode", { rule_mode_key: "rules", selected_subscription_identifier: "a1" }],
    ["subscription", { rule_mode_key: "rules", selected_subscription_identifier: "a1" }],
  ])("a failed reload puts the %s back", async (what, settings) => {
    engine = { kind: "running", epoch: 4 };
    let file = "running";
    install(settings);
    fake.bridge.on("reload_config", () => ({ err: "helper reload non-zero: Error accessing /run/varnox-tun" }));
    fake.bridge.on("plugin:fs|read_text_file", () => ({ ok: file }));
    fake.bridge.on("plugin:fs|write_text_file", (args) => ((file = String(args.data)), { ok: null }));
    setConfigBuildForTests(async (mode, identifier) => ((file = `${mode}:${identifier}`), "/cfg/config.json"));
    render(view());
    await flush();
    if (what === "rule mode") {
      fireEvent.click(screen.getByRole("radio", { name: "Global" }));
    } else {
      fireEvent.click(screen.getByRole("button", { name: "Current config" }));
      await flush();
      fireEvent.click(within(screen.getByRole("listbox", { name: "Current config" })).getByText("local.json"));
    }
    await flush(1500);
    expect(fake.bridge.calls("reload_config").length).toBe(1);
    expect(dialogs().map((d) => d.message)).toEqual(["Reconnect failed, please check network\nhelper reload non-zero: Error accessing /run/varnox-tun"]);
    expect(screen.getByRole("radio", { name: "Rules" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.getByRole("button", { name: "Current config" }).textContent).toContain("Provider A");
    expect(fake.store.data()).toMatchObject(settings);
    expect(file).toBe("running");
  });

  it("a rule mode that cannot be stored springs back and says why", async () => {
    engine = { kind: "running", epoch: 4 };
    install({ rule_mode_key: "rules" });
    fake.bridge.on("plugin:store|save", () => ({ err: "No space left on device (os error 28)" }));
    render(view());
    await flush();
    fireEvent.click(screen.getByRole("radio", { name: "Global" }));
    await flush(1500);
    expect(screen.getByRole("radio", { name: "Rules" }).getAttribute("aria-checked")).toBe("true");
    expect(fake.store.data().rule_mode_key).toBe("rules");
    expect(toast.error).toHaveBeenCalledWith("Could not save the setting", expect.objectContaining({ description: "No space left on device (os error 28)" }));
    expect(fake.bridge.calls("reload_config")).toEqual([]);
  });

  it.each([
    ["nothing stored: rules is stored", {}, false, "rules", "rules"],
    ["a failed read shows rules and stores nothing", { rule_mode_key: "global" }, true, "rules", "global"],
    ["an unknown stored value is kept", { rule_mode_key: "weird" }, false, "weird", "weird"],
  ])("rule mode: %s", async (_name, settings, fail, shown, stored) => {
    install(settings);
    failRuleRead = fail;
    expect(await loadRuleMode()).toBe(shown);
    expect(fake.store.data().rule_mode_key).toBe(stored);
  });

  it("a stored selection naming a deleted row gives way to the first row; a local file shows its mark", async () => {
    install({ selected_subscription_identifier: "gone" });
    render(view());
    await flush();
    expect(fake.store.data().selected_subscription_identifier).toBe("a1");
    fireEvent.click(screen.getByRole("button", { name: "Current config" }));
    await flush();
    const list = screen.getByRole("listbox", { name: "Current config" });
    expect(within(list).getByText("Local file, no expire")).toBeTruthy();
    expect(within(list).getByText("Expired at Mar 5, 2027")).toBeTruthy();
    // No expiry sent: no date made from zero.
    const noHeader = within(list).getByText("No header").closest(".varnox-picker-option")!;
    expect(noHeader.textContent).toBe("No header");
    expect(list.textContent).not.toContain("1970");
    // Choosing another row while idle only stores it.
    fireEvent.click(within(list).getByText("local.json"));
    await flush();
    expect(fake.store.data().selected_subscription_identifier).toBe("l1");
    expect(fake.bridge.calls("reload_config")).toEqual([]);
  });

  it("nodes: dots until the network answers, then a number, or - for 2 s and Timeout; a pick is a PUT", async () => {
    engine = { kind: "running", epoch: 9 };
    let delays: Record<string, number | null> = { "node-a": 182, "node-b": null };
    route = (request) => {
      const path = new URL(request.url).pathname;
      if (path === "/proxies/DoreRudover" && request.method === "GET") return { status: 200, body: { all: ["node-a", "node-b"], now: "node-b" } };
      if (request.method === "PUT") return { status: 204 };
      const name = decodeURIComponent(path.split("/")[2]);
      const delay = delays[name];
      return delay === null ? { status: 504, body: { message: "timeout" } } : { status: 200, body: { delay } };
    };
    let pings = 0;
    ping = () => ({ ok: ++pings >= 3 });
    install();
    render(view());
    await flush();
    // The node menu is its own chunk, loaded once the core's group arrives.
    await act(() => vi.dynamicImportSettled());
    await flush();
    const face = () => screen.getByRole("button", { name: "Nodes" });
    expect(face().textContent).toContain("node-b");
    expect(face().querySelector(".varnox-spinner-dots")).not.toBeNull();
    await flush(2000); // two false answers a second apart, then true and 500 ms
    await flush(500);
    expect(face().textContent).toContain("-");
    await flush(2000);
    expect(face().textContent).toContain("Timeout");
    delays = { "node-a": 182, "node-b": 95 };
    await flush(5000);
    expect(face().textContent).toContain("95ms");
    // jsdom lays nothing out, so the virtualised menu draws no rows here; the
    // keyboard picks from the list as a user of the keyboard does.
    fireEvent.click(face());
    await flush();
    const list = screen.getByRole("listbox", { name: "Nodes" });
    expect(document.activeElement).toBe(list);
    fireEvent.keyDown(list, { key: "ArrowUp" });
    fireEvent.keyDown(list, { key: "Enter" });
    await flush();
    const put = requests.find((r) => r.method === "PUT")!;
    expect(new URL(put.url).pathname).toBe("/proxies/DoreRudover");
    expect(put.body).toEqual({ text: JSON.stringify({ name: "node-a" }) });
  });

  it("a captive portal asks once; after Cancel the signal stays red for 15 s, then the checks resume", async () => {
    captive = () => ({ ok: 1 });
    install();
    render(view());
    await flush();
    await flush();
    const questions = () => dialogs().filter((d) => d.buttons === "OkCancel");
    expect(questions().length).toBe(1);
    expect(questions()[0]).toMatchObject({ title: "Wi-Fi Login Required", kind: "warning" });
    const asked = fake.bridge.calls("check_captive_portal_status").length;
    await flush(14_000);
    expect(screen.getByTestId("network-indicator").dataset.look).toBe("abnormal");
    expect(fake.bridge.calls("check_captive_portal_status").length).toBe(asked);
    expect(questions().length).toBe(1);
    await flush(6000);
    expect(fake.bridge.calls("check_captive_portal_status").length).toBeGreaterThan(asked);
    expect(questions().length).toBe(2);
  });

  it("confirming stops the engine and opens the login page; a failing stop still resumes the checks", async () => {
    captive = () => ({ ok: 1 });
    confirmAnswer = "Ok";
    install();
    fake.bridge.on("stop", () => ({ err: "stop failed" }));
    render(view());
    await flush();
    await flush();
    expect(fake.bridge.calls("stop").length).toBe(1);
    expect(fake.bridge.calls("open_browser")).toEqual([]);
    expect(console.error).toHaveBeenCalledWith("Network check failed: ", "stop failed");
    fake.bridge.on("stop", () => ({ ok: null }));
    await flush(CAPTIVE_RESUME_MS + 5000);
    expect(fake.bridge.calls("open_browser")).toEqual([{ url: "http://login.portal.test/" }]);
  });

  it("the globe is red while running and unreachable, quiet while not running; the speed row follows running", async () => {
    engine = { kind: "running", epoch: 3 };
    ping = () => ({ ok: false });
    install();
    const { rerender } = render(view());
    await flush(1000);
    expect(screen.getByTestId("vpn-indicator").dataset.look).toBe("abnormal");
    expect(screen.getByTestId("speed-row").textContent).toBe("↑ 0.0 B/s↓ 0.0 B/s");
    engine = { kind: "stopping", epoch: 4 };
    rerender(view());
    expect(screen.queryByTestId("speed-row")).toBeNull();
    expect(screen.getByTestId("vpn-indicator").getAttribute("title")).toBeNull();
  });

  // One failed call must not freeze an indicator: the checks keep their
  // period, the next answer shows, and a portal still raises the prompt.
  it.each([
    // name, indicator, engine, period, captive answer after the failure, prompt
    ["signal: a failed check, then a portal", "network-indicator", "idle", 5000, 1, "abnormal", 1],
    ["signal: a failed check, then normal", "network-indicator", "idle", 5000, 0, "normal", 0],
    ["globe: a failed check, then reachable", "vpn-indicator", "running", 1000, 0, "normal", 0],
  ] as const)("%s", async (_name, testId, kind, period, captiveLater, then, prompts) => {
    engine = { kind, epoch: 2 };
    let failing = true;
    const fails = (which: string) => failing && testId === which;
    captive = () => (fails("network-indicator") ? { err: "bus gone" } : { ok: captiveLater });
    ping = () => (fails("vpn-indicator") ? { err: "bus gone" } : { ok: true });
    install();
    render(view());
    await flush();
    await flush();
    expect(screen.getByTestId(testId).dataset.look).toBe("abnormal");
    failing = false;
    await flush(period);
    await flush();
    expect(screen.getByTestId(testId).dataset.look).toBe(then);
    expect(dialogs().filter((d) => d.buttons === "OkCancel").length).toBe(prompts);
  });

  it("leaving the screen stops every poll", async () => {
    engine = { kind: "running", epoch: 3 };
    route = () => ({ status: 200, body: { all: ["n"], now: "n", delay: 10 } });
    install();
    render(view());
    await flush(3000);
    cleanup();
    const sent = fake.bridge.sent.length;
    await flush(30_000);
    expect(fake.bridge.sent.length).toBe(sent);
  });
});
