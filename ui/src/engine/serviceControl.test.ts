import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { settle } from "../test/fakeBridge";
import { resetEngineStoreForTests, holdEngineState } from "./engineStore";
import { restartService, runRepairSequence, startService, stepMarks, toggleService, type FlowHooks, type RepairPhase } from "./serviceActions";
import { occupiedPort, ServiceControl, setConfigBuildForTests } from "./serviceControl";

let fake: FakeApp;

// Lets the detached sync-and-start run to its end.
const drain = async () => {
  for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
};
let builds: [string, string | undefined][];
let buildError: unknown;

function dialogs() {
  return fake.bridge.calls("plugin:dialog|message").map((a) => `${a.title}|${a.message}`);
}

function commands() {
  return fake.bridge.sent.map((m) => m.cmd).filter((c) => !/^plugin:(store|path|fs)\|/.test(c) && c !== "plugin:dialog|message");
}

function install(settings: Record<string, unknown> = {}, handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  fake = installFakeApp(
    { clash_api_secret_key: "sekrit", selected_subscription_identifier: "abc", ...settings },
    {
      "plugin:path|resolve_directory": () => ({ ok: "/home/u/.config/varnox" }),
      "plugin:dialog|message": () => ({ ok: "Ok" }),
      start: () => ({ ok: null }),
      stop: () => ({ ok: null }),
      reload_config: () => ({ ok: null }),
      is_running: () => ({ ok: true }),
      prestart_check: () => ({ ok: { port_occupied: false, orphan_pids: [] } }),
      kill_orphans: () => ({ ok: { success: true, killed_pids: [9], port_released: true, message: "" } }),
      ...handlers,
    },
  );
}

beforeEach(() => {
  builds = [];
  buildError = null;
  resetEngineStoreForTests();
  setConfigBuildForTests(async (mode, identifier) => {
    builds.push([mode, identifier]);
    if (buildError) throw buildError;
    return "/home/u/.config/varnox/config.json";
  });
  vi.spyOn(console, "log").mockImplementation(() => {});
});

afterEach(() => {
  fake.remove();
  setConfigBuildForTests();
  resetEngineStoreForTests();
  vi.useRealTimers();
});

const hooks = (): FlowHooks & { screens: string[]; repairs: number[][]; then: (() => void)[] } => {
  const h = {
    screens: [] as string[],
    repairs: [] as number[][],
    then: [] as (() => void)[],
    setActiveScreen: (s: string) => void h.screens.push(s),
    showRepair: (pids: number[], then: () => void) => {
      h.repairs.push(pids);
      h.then.push(then);
    },
  };
  return h;
};

describe("ServiceControl", () => {
  it.each([
    ["tun", "global", "tun-global", "TunProxy"],
    ["tun", "rules", "tun", "TunProxy"],
    ["system", "global", "mixed-global", "SystemProxy"],
    ["manual", undefined, "mixed", "ManualProxy"],
  ])("proxy mode %s, rule mode %s builds %s and starts %s", async (proxy, rule, template, modeName) => {
    install({ proxy_mode_key: proxy, rule_mode_key: rule });
    await startService(false, hooks());
    await drain();
    expect(builds).toEqual([[template, "abc"]]);
    expect(fake.bridge.calls("start")).toEqual([{ path: "/home/u/.config/varnox/config.json", mode: modeName }]);
  });

  it("reads the proxy mode once per flow: a change after the build cannot start another mode", async () => {
    install({ proxy_mode_key: "tun" });
    setConfigBuildForTests(async (mode) => {
      builds.push([mode, undefined]);
      fake.store.data().proxy_mode_key = "system";
      return "/p";
    });
    await startService(false, hooks());
    await drain();
    expect(builds[0][0]).toBe("tun");
    expect(fake.bridge.calls("start")[0].mode).toBe("TunProxy");
  });

  it.each([
    ["PORT_OCCUPIED_CANNOT_START:7890:held by pid 4", { kind: "idle", epoch: 3 }, ["Error|Port 7890 is occupied and Varnox cannot stop the process. Startup aborted."]],
    ["something else", { kind: "idle", epoch: 3 }, ["Error|Failed to start VPN service"]],
    // The launch failed and the engine says so: its failed-state dialog is the one.
    ["spawn failed: No such file or directory", { kind: "failed", epoch: 5, reason: "spawn failed: No such file or directory" }, []],
    // An older failure with another reason does not speak for this start.
    ["state transition rejected: busy", { kind: "failed", epoch: 5, reason: "sing-box exited unexpectedly (code=2)" }, ["Error|Failed to start VPN service"]],
  ])("a start failing with %j (engine %j) shows %j and rethrows", async (text, state, shown) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    install({}, { start: () => ({ err: text }), get_engine_state: () => ({ ok: state }) });
    await expect(ServiceControl.start("manual")).rejects.toBe(text);
    await settle();
    expect(dialogs()).toEqual(shown);
    expect(error).toHaveBeenCalledWith("Failed to start VPN service:", text);
  });

  it("a start failure shows its dialog when the engine state cannot be read", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    install({}, { start: () => ({ err: "spawn failed: x" }), get_engine_state: () => ({ err: "bridge gone" }) });
    await expect(ServiceControl.start("manual")).rejects.toBe("spawn failed: x");
    await settle();
    expect(dialogs()).toEqual(["Error|Failed to start VPN service"]);
  });

  it("occupiedPort finds the digits after the prefix", () => {
    expect(occupiedPort("x PORT_OCCUPIED_CANNOT_START:7890:detail")).toBe("7890");
    expect(occupiedPort("PORT_OCCUPIED_CANNOT_START:")).toBeNull();
  });

  it("reload while not running sends nothing after is_running", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    install({}, { is_running: () => ({ ok: false }) });
    await ServiceControl.reload(1000);
    expect(commands()).toEqual(["is_running"]);
    expect(fake.bridge.calls("is_running")).toEqual([{ secret: "sekrit" }]);
    expect(warn).toHaveBeenCalledWith("VPN service is not running, cannot reload config");
  });

  it("syncConfig never fails: onError gets the error", async () => {
    install();
    buildError = new Error("subscription_config_missing");
    const onError = vi.fn();
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(await ServiceControl.syncConfig({ onError })).toBe(false);
    expect(onError).toHaveBeenCalledWith(buildError);
  });
});

describe("flows", () => {
  it("no subscription: switches to the subscriptions screen and shows the dialog; no command", async () => {
    install();
    const h = hooks();
    await startService(true, h);
    await restartService(true, h);
    await toggleService(true, false, h);
    await settle();
    expect(h.screens).toEqual(["configuration", "configuration", "configuration"]);
    expect(dialogs()).toEqual(Array(3).fill("Tips|Please add config first"));
    expect(commands()).toEqual([]);
  });

  it("a failed build shows the missing-subscription dialog, stops, and never starts", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    install();
    buildError = new Error("subscription_config_missing");
    await startService(false, hooks());
    await drain();
    expect(dialogs()).toEqual(["Error|Config data missing, please re-import this config"]);
    expect(commands()).toEqual(["prestart_check", "stop"]);
  });

  it("restart after a failed build shows the error and does not reload", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    install();
    buildError = new Error("subscription_config_missing");
    await restartService(false, hooks());
    await settle();
    expect(dialogs()).toEqual(["Error|Config data missing, please re-import this config"]);
    expect(commands()).toEqual([]);
  });

  it("restart while running rebuilds and reloads after 1000 ms", async () => {
    vi.useFakeTimers();
    install();
    const restarting = restartService(false, hooks());
    await vi.advanceTimersByTimeAsync(999);
    expect(commands()).toEqual(["is_running"]);
    await vi.advanceTimersByTimeAsync(1);
    await restarting;
    expect(commands()).toEqual(["is_running", "reload_config"]);
  });

  it("restart asked for while starting reloads once the engine runs", async () => {
    vi.useFakeTimers();
    install();
    const release = holdEngineState();
    await vi.advanceTimersByTimeAsync(0);
    fake.bridge.dispatch("engine-state", { kind: "starting", since: 1, epoch: 1, mode: "mixed" });
    const restarting = restartService(false, hooks());
    await vi.advanceTimersByTimeAsync(5000);
    expect(commands()).not.toContain("reload_config");
    fake.bridge.dispatch("engine-state", { kind: "running", since: 2, epoch: 2, mode: "mixed" });
    await vi.advanceTimersByTimeAsync(1000);
    await restarting;
    expect(commands().filter((c) => c === "reload_config")).toHaveLength(1);
    release();
  });

  // A restart carries a choice just stored. When it fails, what the core runs
  // stays: the choice and config.json are put back, and the dialog says why.
  it.each([
    // name, reload reply, build error, config.json readable, dialog, stored after, config.json after, answer
    ["reload refused by the helper", { err: "helper reload non-zero: Error accessing /run/varnox" }, null, true,
      "Error|Reconnect failed, please check network\nhelper reload non-zero: Error accessing /run/varnox", "rules", "running:mixed", false],
    ["build fails", { ok: null }, new Error("disk full"), true, "Error|Reconnect failed, please check network\ndisk full", "rules", "running:mixed", false],
    ["config.json unreadable: rebuilt from the restored choice", { err: "pkexec refused" }, null, false,
      "Error|Reconnect failed, please check network\npkexec refused", "rules", "built:mixed", false],
    ["reload succeeds", { ok: null }, null, true, null, "global", "built:mixed-global", true],
  ])("restart: %s", async (_name, reload, error, readable, dialog, stored, config, answer) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.useFakeTimers();
    let file = "running:mixed";
    install({ rule_mode_key: "rules" }, {
      reload_config: () => reload,
      "plugin:fs|read_text_file": (args) => (readable && args.path === "config.json" ? { ok: file } : { err: "No such file" }),
      "plugin:fs|write_text_file": (args) => ((file = String(args.data)), { ok: null }),
    });
    let failWith = error;
    setConfigBuildForTests(async (mode) => {
      const failure = failWith;
      failWith = null;
      if (failure) throw failure;
      file = `built:${mode}`;
      return "/home/u/.config/varnox/config.json";
    });
    // The switch stored global; the restart puts rules back when it fails.
    fake.store.data().rule_mode_key = "global";
    const restarting = restartService(false, hooks(), async () => void (fake.store.data().rule_mode_key = "rules"));
    await vi.advanceTimersByTimeAsync(1000);
    expect(await restarting).toBe(answer);
    expect(dialogs()).toEqual(dialog === null ? [] : [dialog]);
    expect(fake.store.data().rule_mode_key).toBe(stored);
    expect(file).toBe(config);
  });

  it("toggle stops when running; a failing prestart_check shows connect_failed with the error", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    install({}, { prestart_check: () => ({ err: "fuser missing" }) });
    await toggleService(false, true, hooks());
    expect(commands()).toEqual(["stop"]);
    await toggleService(false, false, hooks());
    await settle();
    expect(dialogs()).toEqual(["Error|Connect failed: fuser missing"]);
  });

  it.each([
    ["occupied without orphan pids starts at once", { port_occupied: true, orphan_pids: [] }, 0, 1],
    ["orphans hand over to the repair modal", { port_occupied: true, orphan_pids: [41, 42] }, 1, 0],
  ])("%s", async (_name, check, repairs, starts) => {
    install({ proxy_port_key: 7890 }, { prestart_check: () => ({ ok: check }) });
    const h = hooks();
    await startService(false, h);
    await drain();
    expect(fake.bridge.calls("prestart_check")).toEqual([{ port: 7890 }]);
    expect(h.repairs).toHaveLength(repairs);
    expect(fake.bridge.calls("start")).toHaveLength(starts);
    if (repairs) {
      h.then[0]();
      await drain();
      expect(fake.bridge.calls("start")).toHaveLength(1);
    }
  });
});

describe("repair sequence", () => {
  async function run(killOrphans: (args: Record<string, unknown>) => unknown) {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
    install({ proxy_port_key: 7890 }, { kill_orphans: killOrphans });
    const phases: [RepairPhase, number, number][] = [];
    const started = Date.now();
    const result = runRepairSequence((phase, reached) => phases.push([phase, reached, Date.now() - started]));
    await vi.advanceTimersByTimeAsync(3000);
    return { ok: await result, phases };
  }

  it("success: detect 600 ms, kill, verify 800 ms, success 800 ms", async () => {
    const { ok, phases } = await run(() => ({ ok: { success: true, killed_pids: [41], port_released: true, message: "" } }));
    expect(ok).toBe(true);
    expect(phases).toEqual([
      ["detecting", 0, 0],
      ["killing", 1, 600],
      ["verifying", 2, 600],
      ["success", 2, 1400],
    ]);
    expect(fake.bridge.calls("kill_orphans")).toEqual([{ port: 7890 }]);
  });

  it.each([
    ["port not released", () => ({ ok: { success: true, killed_pids: [41], port_released: false, message: "" } }), 2],
    ["kill_orphans rejects", () => ({ err: "permission denied" }), 1],
  ])("%s ends in failed at the step reached", async (_name, handler, reached) => {
    const { ok, phases } = await run(handler);
    expect(ok).toBe(false);
    expect(phases.at(-1)?.slice(0, 2)).toEqual(["failed", reached]);
    expect(fake.bridge.calls("start")).toHaveLength(0);
  });

  it.each<[RepairPhase, number, string[]]>([
    ["detecting", 0, ["active", "idle", "idle"]],
    ["verifying", 2, ["done", "done", "active"]],
    ["success", 2, ["done", "done", "done"]],
    ["failed", 1, ["done", "error", "idle"]],
  ])("marks for %s at %d", (phase, reached, marks) => {
    expect(stepMarks(phase, reached).map((m) => m.mark)).toEqual(marks);
  });
});
