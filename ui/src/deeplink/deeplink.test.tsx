import { act, cleanup, render, screen } from "@testing-library/react";
import { useSyncExternalStore } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { holdEngineState, isDeepLinkApplyActive, setConfigBuildForTests, setDeepLinkApplyActive } from "../engine";
import { resetEngineStoreForTests } from "../engine/engineStore";
import { AppContext, detachedAppContext, type AppContextValue } from "../shell/contexts";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { settle } from "../test/fakeBridge";
import { APPLY_AUTO_CLOSE_MS, APPLY_INIT_MS, APPLY_START_TIMEOUT_MS, ApplyFlow, realApplyDeps, type ApplyDeps } from "./applyFlow";
import { decodeDeepLinkData } from "./base64";
import { applyStepLabels, applyStepMarks, useDeepLinkApply, DeepLinkApply } from "./DeepLinkApply";
import { rememberTypedName } from "./handOver";
import { processPendingDeepLink, startDeepLinkIntake } from "./intake";

// Whole screens over a real database; a loaded machine must not fail them on time alone.
vi.setConfig({ testTimeout: 30_000 });

const b64 = (text: string) => btoa(text);

describe("deep-link data", () => {
  // An address whose base64 holds "+".
  const withPlus = "https://a.b/c?k=~~~";
  it.each([
    ["plain", b64("https://sub.example.com/s?token=1"), "https://sub.example.com/s?token=1"],
    ["missing padding", b64("https://a.b/c").replace(/=+$/, ""), "https://a.b/c"],
    ["line breaks and tabs are layout", b64("https://a.b/cd").replace(/(.{4})/g, "$1\n\t"), "https://a.b/cd"],
    ["a blank was a plus", b64(withPlus).replace(/\+/g, " "), withPlus],
    ["a plus as sent", b64(withPlus), withPlus],
    ["bytes become characters", b64("\xff\x01"), "\xff\x01"],
  ])("%s", (_name, data, expected) => {
    expect(b64(withPlus)).toContain("+");
    expect(decodeDeepLinkData(data)).toBe(expected);
  });

  it.each([
    ["url-safe alphabet", b64(withPlus).replace(/\+/g, "-")],
    ["truncated", "aHR0c"],
    ["padding inside", "aH=R0cA=="],
    ["too much padding", "aHR0==="],
    ["foreign character", "aHR0*HM="],
  ])("%s is refused", (_name, data) => {
    expect(() => decodeDeepLinkData(data)).toThrow();
  });
});

describe("deep-link intake", () => {
  let fake: FakeApp;
  let pending: { data: string; apply: boolean } | null;
  let verify: (args: Record<string, unknown>) => unknown;

  beforeEach(() => {
    pending = null;
    verify = () => ({ ok: true });
    fake = installFakeApp(
      {},
      {
        // The backend hands a link out once.
        get_pending_deep_link: () => {
          const link = pending;
          pending = null;
          return { ok: link };
        },
        verify_deep_link_url: (args) => verify(args),
      },
    );
  });
  afterEach(() => fake.remove());

  it("mount, event and focus together import once", async () => {
    pending = { data: b64("https://sub.example.com/s"), apply: true };
    const onApply = vi.fn();
    const onShow = vi.fn();
    const onFirstCheckDone = vi.fn();
    const stop = startDeepLinkIntake({ onApply, onShow, onFirstCheckDone });
    await settle(2);
    fake.bridge.dispatch("deep_link_pending", null);
    window.dispatchEvent(new Event("focus"));
    await settle(20);
    expect(onApply.mock.calls).toEqual([["https://sub.example.com/s"]]);
    expect(onShow).not.toHaveBeenCalled();
    expect(onFirstCheckDone).toHaveBeenCalledTimes(1);
    expect(fake.bridge.calls("get_pending_deep_link").length).toBe(3);
    expect(fake.bridge.calls("verify_deep_link_url")).toEqual([{ url: "https://sub.example.com/s" }]);

    // A link arriving later is taken on the event; after stopping, nothing is asked.
    pending = { data: b64("https://later.example.com/"), apply: false };
    fake.bridge.dispatch("deep_link_pending", null);
    await settle(20);
    expect(onShow.mock.calls).toEqual([["https://later.example.com/"]]);
    stop();
    const asked = fake.bridge.calls("get_pending_deep_link").length;
    fake.bridge.dispatch("deep_link_pending", null);
    window.dispatchEvent(new Event("focus"));
    await settle(20);
    expect(fake.bridge.calls("get_pending_deep_link").length).toBe(asked);
  });

  it.each([
    ["verified", { apply: true }, () => ({ ok: true }), "apply"],
    ["not on the allowlist", { apply: true }, () => ({ ok: false }), "show"],
    ["check failing", { apply: true }, () => ({ err: "resolver down" }), "show"],
    ["not to be applied", { apply: false }, () => ({ ok: true }), "show"],
  ])("%s", async (_name, link, answer, outcome) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    pending = { data: b64("https://a.example.com/x"), ...link };
    verify = answer;
    const onApply = vi.fn();
    const onShow = vi.fn();
    await processPendingDeepLink({ onApply, onShow });
    expect((outcome === "apply" ? onApply : onShow).mock.calls).toEqual([["https://a.example.com/x"]]);
    expect((outcome === "apply" ? onShow : onApply)).not.toHaveBeenCalled();
    if (_name === "check failing") expect(warn).toHaveBeenCalledWith("verify_deep_link_url failed, treating as unverified:", "resolver down");
    if (!link.apply) expect(fake.bridge.calls("verify_deep_link_url")).toEqual([]);
  });

  it("data that is not base64 leaves only a console line; the first check still finishes", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    pending = { data: "not*base64", apply: true };
    const onApply = vi.fn();
    const onShow = vi.fn();
    const onFirstCheckDone = vi.fn();
    const stop = startDeepLinkIntake({ onApply, onShow, onFirstCheckDone });
    await settle(20);
    expect(error.mock.calls[0][0]).toBe("Failed to decode pending deep link:");
    expect(onApply).not.toHaveBeenCalled();
    expect(onShow).not.toHaveBeenCalled();
    expect(onFirstCheckDone).toHaveBeenCalledTimes(1);
    stop();
  });

  it("a failing first check is reported and still marks the check done", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fake.bridge.on("get_pending_deep_link", () => ({ err: "no state" }));
    const onFirstCheckDone = vi.fn();
    const stop = startDeepLinkIntake({ onApply: vi.fn(), onShow: vi.fn(), onFirstCheckDone });
    await settle(20);
    expect(error).toHaveBeenCalledWith("Failed to process pending deep link:", "no state");
    expect(onFirstCheckDone).toHaveBeenCalledTimes(1);
    stop();
  });
});

describe("apply flow against the engine", () => {
  let fake: FakeApp;
  let imports: [string, string | undefined][];
  let importSignals: AbortSignal[];
  let importResult: () => Promise<string | undefined>;
  let buildError: unknown;
  let release: () => void;

  const engine = (kind: string, epoch: number, reason?: string) =>
    fake.bridge.dispatch("engine-state", reason === undefined ? { kind, epoch } : { kind, epoch, reason });
  const commands = () => fake.bridge.sent.map((m) => m.cmd).filter((c) => ["stop", "start", "clear_engine_error"].includes(c));

  function deps(): ApplyDeps {
    return {
      ...realApplyDeps,
      importSubscription: async (url, name, signal) => {
        imports.push([url, name]);
        importSignals.push(signal);
        const identifier = await importResult();
        return identifier ? { identifier } : { cause: { key: "import_cause_http", status: 404 } };
      },
      revalidateList: async () => {},
    };
  }

  beforeEach(() => {
    vi.useFakeTimers();
    for (const level of ["log", "info", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
    imports = [];
    importSignals = [];
    importResult = async () => "id1";
    buildError = null;
    resetEngineStoreForTests();
    setConfigBuildForTests(async () => {
      if (buildError) throw buildError;
      return "/cfg/config.json";
    });
    fake = installFakeApp(
      { clash_api_secret_key: "s", proxy_mode: "manual" },
      {
        "plugin:path|resolve_directory": () => ({ ok: "/cfg" }),
        "plugin:dialog|message": () => ({ ok: "Ok" }),
        stop: () => ({ ok: null }),
        start: () => ({ ok: null }),
        clear_engine_error: () => ({ ok: null }),
        get_engine_state: () => ({ ok: { kind: "running", epoch: 5 } }),
      },
    );
    release = holdEngineState();
  });

  afterEach(() => {
    release();
    fake.remove();
    setConfigBuildForTests();
    resetEngineStoreForTests();
    setDeepLinkApplyActive(false);
    vi.useRealTimers();
  });

  async function begin(flow: ApplyFlow, autoStart = true, name?: string) {
    await vi.advanceTimersByTimeAsync(0);
    void flow.run("https://sub.example.com/s", name, autoStart);
    expect(flow.snapshot().phase).toBe("init");
    await vi.advanceTimersByTimeAsync(APPLY_INIT_MS);
  }

  it("ignores the stop's states, is done on running and closes itself after a second", async () => {
    const flow = new ApplyFlow(deps());
    await begin(flow);
    expect(flow.snapshot().phase).toBe("start");
    expect(fake.store.data().selected_subscription_identifier).toBe("id1");
    expect(commands()).toEqual(["stop", "start"]);
    expect(isDeepLinkApplyActive()).toBe(true);
    // The start's own "starting" passes; an older epoch never decides.
    engine("starting", 8);
    engine("running", 4);
    await vi.advanceTimersByTimeAsync(0);
    expect(flow.snapshot().phase).toBe("start");
    engine("running", 9);
    await vi.advanceTimersByTimeAsync(0);
    expect(flow.snapshot()).toMatchObject({ phase: "done", reached: 3, manual: false });
    await vi.advanceTimersByTimeAsync(APPLY_AUTO_CLOSE_MS);
    expect(flow.snapshot().phase).toBeNull();
    expect(isDeepLinkApplyActive()).toBe(false);
  });

  it("a running state that arrives while importing does not decide", async () => {
    let finishImport!: (id: string) => void;
    importResult = () => new Promise((resolve) => (finishImport = resolve));
    const flow = new ApplyFlow(deps());
    await begin(flow);
    expect(flow.snapshot().phase).toBe("import");
    engine("stopping", 6);
    engine("running", 7);
    await vi.advanceTimersByTimeAsync(0);
    finishImport("id1");
    await vi.advanceTimersByTimeAsync(0);
    expect(flow.snapshot().phase).toBe("start");
    engine("failed", 10, "startup timeout");
    await vi.advanceTimersByTimeAsync(0);
    expect(flow.snapshot()).toMatchObject({ phase: "error", errorMessage: "startup timeout", reached: 2 });
    expect(commands()).toEqual(["stop", "start", "clear_engine_error"]);
  });

  it.each([
    ["failed with a reason", () => engine("failed", 9, "core exited"), "core exited", true],
    ["failed without a reason", () => engine("failed", 9, ""), "Connect failed", true],
    ["no decision in 45 s", () => vi.advanceTimersByTime(APPLY_START_TIMEOUT_MS), "Connect failed", false],
  ])("%s", async (_name, script, message, cleared) => {
    const flow = new ApplyFlow(deps());
    await begin(flow);
    vi.advanceTimersByTime(APPLY_START_TIMEOUT_MS - 1);
    expect(flow.snapshot().phase).toBe("start");
    script();
    await vi.advanceTimersByTimeAsync(0);
    expect(flow.snapshot()).toMatchObject({ phase: "error", errorMessage: message });
    expect(commands().includes("clear_engine_error")).toBe(cleared);
    // An error stays until closed.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(flow.snapshot().phase).toBe("error");
    flow.close();
    expect(flow.snapshot()).toMatchObject({ phase: null, errorMessage: "" });
  });

  it.each([
    ["import gives nothing", () => (importResult = async () => undefined), "Add config failed, please paste the correct URL or restart your computer", "The server answered with HTTP status 404", 1, []],
    ["import throws", () => (importResult = async () => Promise.reject(new Error("x"))), "Add config failed, please paste the correct URL or restart your computer", "Error: x", 1, []],
    ["sync fails with a text", () => (buildError = "subscription_config_missing"), "subscription_config_missing", "", 2, ["stop"]],
    ["sync fails with an object", () => (buildError = new Error("boom")), "Connect failed", "", 2, ["stop"]],
    [
      "storing the selection fails",
      () =>
        fake.bridge.on("plugin:store|set", (args) =>
          args.key === "selected_subscription_identifier" ? { err: "No space left on device" } : { ok: null },
        ),
      "Connect failed",
      "",
      2,
      [],
    ],
  ])("%s", async (_name, arrange, message, cause, reached, engineCalls) => {
    arrange();
    const flow = new ApplyFlow(deps());
    await begin(flow);
    await vi.advanceTimersByTimeAsync(0);
    expect(flow.snapshot()).toMatchObject({ phase: "error", errorMessage: message, errorCause: cause, reached });
    // Nothing starts; a run whose selection was not stored leaves the engine alone.
    expect(commands()).toEqual(engineCalls);
    expect(applyStepMarks(flow.snapshot()).map((m) => m.mark)).toEqual(reached === 1 ? ["done", "error", "idle"] : ["done", "done", "error"]);
  });

  it("a manual run imports with the typed name, touches nothing of the engine and stays done", async () => {
    const flow = new ApplyFlow(deps());
    await begin(flow, false, "Work");
    expect(imports).toEqual([["https://sub.example.com/s", "Work"]]);
    expect(flow.snapshot()).toMatchObject({ phase: "done", manual: true });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(flow.snapshot().phase).toBe("done");
    expect(commands()).toEqual([]);
    expect(fake.store.data().selected_subscription_identifier).toBeUndefined();
    expect(applyStepMarks(flow.snapshot()).map((m) => m.mark)).toEqual(["done", "done", "done"]);
  });

  it("the last link wins: an earlier run's selection, stop and time-out never act", async () => {
    const finish: ((id: string) => void)[] = [];
    importResult = () => new Promise((resolve) => finish.push(resolve));
    const flow = new ApplyFlow(deps());
    await begin(flow);
    void flow.run("https://second.example.com/", undefined, true);
    await vi.advanceTimersByTimeAsync(APPLY_INIT_MS);
    finish[0]("first");
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.store.data().selected_subscription_identifier).toBeUndefined();
    expect(commands()).toEqual([]);
    finish[1]("second");
    await vi.advanceTimersByTimeAsync(0);
    expect(fake.store.data().selected_subscription_identifier).toBe("second");
    expect(commands()).toEqual(["stop", "start"]);
    engine("running", 9);
    await vi.advanceTimersByTimeAsync(0);
    expect(flow.snapshot().phase).toBe("done");
    await vi.advanceTimersByTimeAsync(APPLY_START_TIMEOUT_MS);
    expect(flow.snapshot().phase).toBeNull();
  });

  it("a hanging import can be cancelled from the modal: it closes, and a late reply selects and starts nothing", async () => {
    let finishImport!: (id: string) => void;
    importResult = () => new Promise((resolve) => (finishImport = resolve));
    const flow = new ApplyFlow(deps());
    function Host() {
      const view = useSyncExternalStore(flow.subscribe, flow.snapshot);
      return <DeepLinkApply view={view} stepLabels={applyStepLabels(view.manual)} onClose={flow.close} onCancel={flow.cancel} />;
    }
    render(<Host />);
    await act(async () => void (await begin(flow)));
    expect(flow.snapshot().phase).toBe("import");
    expect(importSignals[0].aborted).toBe(false);
    await act(async () => screen.getByRole("button", { name: "Cancel" }).click());
    expect(flow.snapshot().phase).toBeNull();
    expect(importSignals[0].aborted).toBe(true);
    expect(isDeepLinkApplyActive()).toBe(false);
    finishImport("late");
    await act(async () => void (await vi.advanceTimersByTimeAsync(APPLY_START_TIMEOUT_MS)));
    expect(flow.snapshot().phase).toBeNull();
    expect(fake.store.data().selected_subscription_identifier).toBeUndefined();
    expect(commands()).toEqual([]);
    cleanup();
  });

  it("a cancelled run's late import reply leaves the next run cancellable", async () => {
    const finishers: ((id: string) => void)[] = [];
    importResult = () => new Promise((resolve) => finishers.push(resolve));
    const flow = new ApplyFlow(deps());
    await begin(flow);
    flow.cancel();
    await begin(flow);
    expect(flow.snapshot().phase).toBe("import");
    finishers[0]("late");
    await vi.advanceTimersByTimeAsync(0);
    flow.cancel();
    expect(importSignals.map((signal) => signal.aborted)).toEqual([true, true]);
  });

  it("offers no cancel once the engine is being started", async () => {
    const flow = new ApplyFlow(deps());
    render(<DeepLinkApply view={{ phase: "start", errorMessage: "", errorCause: "", manual: false, reached: 2 }} stepLabels={applyStepLabels(false)} onClose={flow.close} onCancel={flow.cancel} />);
    expect(screen.queryByRole("button", { name: "Cancel" })).toBeNull();
    await begin(flow);
    expect(flow.snapshot().phase).toBe("start");
    flow.cancel();
    expect(flow.snapshot().phase).toBe("start");
    cleanup();
  });

  it("unmounting drops every timer", async () => {
    const flow = new ApplyFlow(deps());
    await begin(flow);
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    flow.dispose();
    expect(vi.getTimerCount()).toBe(0);
    expect(isDeepLinkApplyActive()).toBe(false);
  });

  it("the hook takes the hand-over, resets it and shows the modal", async () => {
    const setUrl = vi.fn();
    const setAuto = vi.fn();
    rememberTypedName("https://sub.example.com/s", "Typed");
    const context: AppContextValue = {
      ...detachedAppContext,
      deepLinkApplyUrl: "https://sub.example.com/s",
      setDeepLinkApplyUrl: setUrl,
      deepLinkApplyAutoStart: false,
      setDeepLinkApplyAutoStart: setAuto,
    };
    const flowDeps = deps();
    function Probe() {
      const { view, stepLabels, closeApplyModal } = useDeepLinkApply(flowDeps);
      return <DeepLinkApply view={view} stepLabels={stepLabels} onClose={closeApplyModal} />;
    }
    render(
      <AppContext.Provider value={context}>
        <Probe />
      </AppContext.Provider>,
    );
    expect(setUrl).toHaveBeenCalledWith("");
    expect(setAuto).toHaveBeenCalledWith(true);
    expect(screen.getByRole("dialog").getAttribute("aria-label")).toBe("Applying configuration");
    await act(async () => void (await vi.advanceTimersByTimeAsync(APPLY_INIT_MS)));
    expect(imports).toEqual([["https://sub.example.com/s", "Typed"]]);
    expect(screen.getByRole("dialog").getAttribute("aria-label")).toBe("Complete");
    expect(screen.getByText("Start service manually")).toBeTruthy();
    await act(async () => screen.getByRole("button", { name: "Close" }).click());
    await act(async () => void (await vi.advanceTimersByTimeAsync(500)));
    expect(screen.queryByRole("dialog")).toBeNull();
    cleanup();
  });
});
