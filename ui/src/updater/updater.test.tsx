import { act, cleanup, fireEvent, render, screen, configure } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Channel } from "../platform";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { UpdateRow } from "../screens/settings/UpdateRow";
import UpdateButton from "./UpdateButton";
import {

  installUpdate,
  SIGNATURE_PAUSE_MS,
  UpdateProvider,
  useUpdate,
  type UpdateContextValue,
} from "./UpdateProvider";

// Mounting whole screens is slow on a loaded machine; the timings under test are fake or generous.
vi.setConfig({ testTimeout: 30_000 });
configure({ asyncUtilTimeout: 5000 });

const MINUTE = 60_000;
const DAY = 24 * 60 * MINUTE;
const START = Date.UTC(2026, 5, 1, 12, 0, 0);

let app: FakeApp;
let ctx: UpdateContextValue;
let unmount: () => void;
let checkTimes: number[];
let nextRid: number;

function Probe() {
  ctx = useUpdate();
  return null;
}

const offered = (rid: number) => ({
  rid,
  currentVersion: "1.4.43",
  version: "1.5.0",
  date: null,
  body: "notes",
  rawJson: {},
});

/** Installs the fake backend; `check` answers what the handler gives, every check's time is recorded. */
function setUp(settings: Record<string, unknown>, check: () => unknown = () => ({ ok: null })) {
  app = installFakeApp(settings, {
    "plugin:updater|check": () => {
      checkTimes.push(Date.now());
      return check();
    },
    "plugin:updater|download": () => ({ ok: null }),
    "plugin:updater|install": () => ({ ok: null }),
    "plugin:resources|close": () => ({ ok: null }),
    "plugin:process|restart": () => ({ ok: null }),
    stop: () => ({ ok: null }),
  });
}

async function mount(children: React.ReactNode = <Probe />) {
  await act(async () => {
    unmount = render(<UpdateProvider>{children}</UpdateProvider>).unmount;
  });
  await act(() => vi.advanceTimersByTimeAsync(0));
}

const elapse = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
  vi.setSystemTime(START);
  checkTimes = [];
  nextRid = 1;
  for (const level of ["log", "debug", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

afterEach(() => {
  cleanup();
  app.remove();
  vi.useRealTimers();
});

describe("update schedule", () => {
  it.each([
    // stage stored, age of the last check, minutes watched, minutes (since mount) of the checks, stage header
    ["stable", 8 * DAY, 120, [0], "latest"],
    [undefined, 8 * DAY, 120, [0], "latest"],
    ["stable", 6 * DAY, 120, [], "latest"],
    ["beta", 30 * MINUTE, 100, [30, 90], "beta"],
    ["dev", 0, 31, [0, 15, 30], "dev"],
    ["dev", 5 * MINUTE, 12, [10], "dev"],
  ])("stage %j, last check %d ms ago: checks at %j minutes", async (stage, age, watch, expected, header) => {
    const settings: Record<string, unknown> = { last_update_check_time_key: age === 0 ? 0 : START - age };
    if (stage !== undefined) settings.stage_version_key = stage;
    setUp(settings);
    await mount();
    await elapse(watch * MINUTE);
    expect(checkTimes.map((t) => Math.round((t - START) / MINUTE))).toEqual(expected);
    for (const call of app.bridge.calls("plugin:updater|check")) {
      const headers = Object.fromEntries((call.headers as [string, string][]).map(([k, v]) => [k.toLowerCase(), v]));
      expect(headers.stage).toBe(header);
      expect(headers.accept).toBe("application/json");
      expect(headers["user-agent"]).toMatch(/^VOD\/1\.4\.43 \(linux x86_64/);
      expect(call.timeout).toBe(5000);
    }
  });

  it("with an update downloaded the loop makes no request", async () => {
    setUp({ stage_version_key: "dev" }, () => ({ ok: offered(nextRid++) }));
    await mount();
    expect(ctx.downloadComplete).toBe(true);
    await elapse(60 * MINUTE);
    expect(checkTimes).toHaveLength(1);
  });
});

describe("signature failure", () => {
  const failure = () => ({ err: "Signature verification failed: the package was signed with another key" });

  it.each([
    ["stable", true],
    [undefined, true],
    ["beta", false],
    ["dev", false],
  ])("on stage %j pauses checks: %s", async (stage, paused) => {
    setUp(stage === undefined ? {} : { stage_version_key: stage }, failure);
    await mount();
    expect(checkTimes).toHaveLength(1);
    expect(ctx.signatureThrottleUntil).toBe(paused ? START + SIGNATURE_PAUSE_MS : 0);
    expect(app.store.data().last_signature_failure_time_key).toBe(paused ? START : undefined);
    expect(ctx.lastCheckTime).toBe(START);

    await act(async () => void (await ctx.checkAndDownloadUpdate()));
    expect(checkTimes).toHaveLength(paused ? 1 : 2);
  });

  it("the pause survives a restart and lifts after the hour", async () => {
    let answer: () => unknown = failure;
    setUp({}, () => answer());
    await mount();
    expect(checkTimes).toHaveLength(1);
    act(() => unmount());

    // A restart 20 minutes later, with the last check stored as long ago.
    await elapse(20 * MINUTE);
    app.store.data().last_update_check_time_key = 0;
    answer = () => ({ ok: null });
    await mount();
    expect(ctx.signatureThrottleUntil).toBe(START + SIGNATURE_PAUSE_MS);
    await act(async () => void (await ctx.triggerImmediateCheck()));
    await act(async () => void (await ctx.checkAndDownloadUpdate()));
    await elapse(30 * MINUTE);
    expect(checkTimes).toHaveLength(1);

    // At the end of the hour the pause is lifted and the loop checks again.
    await elapse(11 * MINUTE);
    expect(ctx.signatureThrottleUntil).toBe(0);
    expect(checkTimes).toHaveLength(2);
  });
});

describe("download", () => {
  it("reports progress in whole percent, and a trigger during the download changes nothing", async () => {
    let finish!: () => void;
    setUp({}, () => ({ ok: offered(7) }));
    app.bridge.on("plugin:updater|download", (args) => {
      const channel = Channel.eventName(args.onEvent as number);
      app.bridge.dispatch(channel, { event: "Started", data: { contentLength: 300 } });
      app.bridge.dispatch(channel, { event: "Progress", data: { chunkLength: 100 } });
      return new Promise((resolve) => (finish = () => resolve({ ok: null })));
    });
    await mount();
    expect(ctx.downloading).toBe(true);
    expect(ctx.downloadProgress).toBe(33);
    expect(ctx.updateInfo?.version).toBe("1.5.0");

    // The stored check time is still 8 days old: an unguarded trigger would reset the state.
    await act(async () => void (await ctx.triggerImmediateCheck()));
    expect(await act(() => ctx.checkAndDownloadUpdate())).toMatchObject({ version: "1.5.0" });
    expect(checkTimes).toHaveLength(1);
    expect(ctx.updateInfo?.version).toBe("1.5.0");

    await act(async () => finish());
    await elapse(0);
    expect(ctx.downloading).toBe(false);
    expect(ctx.downloadComplete).toBe(true);
    expect(ctx.updateInfo?.version).toBe("1.5.0");
  });

  it("a failed download keeps the offer, clears downloading and counts as a check", async () => {
    setUp({}, () => ({ ok: offered(3) }));
    app.bridge.on("plugin:updater|download", () => ({ err: "connection reset" }));
    await mount();
    expect(ctx.downloading).toBe(false);
    expect(ctx.downloadComplete).toBe(false);
    expect(ctx.updateInfo?.version).toBe("1.5.0");
    expect(console.error).toHaveBeenCalledWith("Download error:", "connection reset");
    expect(app.store.data().last_update_check_time_key).toBe(START);
  });

  it("an immediate check after the interval releases the replaced update", async () => {
    setUp({ stage_version_key: "dev" }, () => ({ ok: offered(nextRid++) }));
    await mount();
    expect(ctx.downloadComplete).toBe(true);

    await act(async () => void (await ctx.triggerImmediateCheck()));
    expect(checkTimes).toHaveLength(1);

    await elapse(15 * MINUTE);
    await act(async () => void (await ctx.triggerImmediateCheck()));
    expect(checkTimes).toHaveLength(2);
    expect(app.bridge.calls("plugin:resources|close")).toEqual([{ rid: 1 }]);
    expect(ctx.downloadComplete).toBe(true);
  });
});

describe("install", () => {
  const order = () =>
    app.bridge.sent
      .filter((m) => ["stop", "plugin:updater|install", "plugin:process|restart"].includes(m.cmd) || (m.cmd === "plugin:store|set" && m.args.key === "update_suppress_argv_deeplink_at"))
      .map((m) => (m.cmd === "plugin:store|set" ? "marker" : m.cmd));

  it.each([
    [{ ok: null }, null],
    [{ err: "no permission to restart" }, "no permission to restart"],
  ])("stops, waits 2 s, marks, installs and restarts (restart answers %j)", async (restart, failure) => {
    setUp({}, () => ({ ok: offered(5) }));
    app.bridge.on("plugin:process|restart", () => restart);
    await mount();
    const outcome = installUpdate(ctx.updateInfo!).then(
      () => null,
      (error: unknown) => error,
    );
    await elapse(0);
    expect(order()).toEqual(["stop"]);
    await elapse(1999);
    expect(order()).toEqual(["stop"]);
    await elapse(1);
    expect(order()).toEqual(["stop", "marker", "plugin:updater|install", "plugin:process|restart"]);
    expect(app.store.data().update_suppress_argv_deeplink_at).toEqual({ at: START + 2000 });
    expect(app.bridge.calls("plugin:updater|install")).toEqual([{ rid: 5 }]);
    expect(await outcome).toBe(failure);
  });

  it("the home button asks, then installs on OK; a failure goes to the console only", async () => {
    setUp({}, () => ({ ok: offered(9) }));
    const answers = ["Cancel", "Ok"];
    app.bridge.on("plugin:dialog|message", () => ({ ok: answers.shift() }));
    app.bridge.on("plugin:updater|install", () => ({ err: "dpkg failed" }));
    await mount(
      <>
        <Probe />
        <UpdateButton />
      </>,
    );
    const button = screen.getByRole("button", { name: "Install update" });
    fireEvent.click(button);
    await elapse(3000);
    expect(app.bridge.calls("stop")).toHaveLength(0);

    fireEvent.click(button);
    await elapse(3000);
    expect(app.bridge.calls("plugin:dialog|message")[1]).toMatchObject({ buttons: "OkCancel", kind: "info", title: "Install update" });
    expect(app.bridge.calls("stop")).toHaveLength(1);
    expect(console.error).toHaveBeenCalledWith("Installation error:", "dpkg failed");
    expect(app.bridge.calls("plugin:dialog|message")).toHaveLength(2);
  });
});

describe("a manual check from the settings row", () => {
  // The row over the real provider: a check that fails is told apart from
  // one that found nothing, with the failure's own reason.
  it.each([
    ["nothing offered", () => ({ ok: null }), {}, { kind: "info", title: "Update", message: "You are on the latest version" }],
    ["server unreachable", () => ({ err: "error sending request: Connection refused" }), {}, { kind: "error", title: "Update", message: "Could not check for updates\nerror sending request: Connection refused" }],
    ["download fails", () => ({ ok: offered(4) }), { download: "connection reset" }, { kind: "error", title: "Update", message: "Could not check for updates\nconnection reset" }],
  ])("%s", async (_name, check, fail: { download?: string }, shown) => {
    // Checked a minute ago: the loop leaves the check to the press.
    setUp({ last_update_check_time_key: START - MINUTE }, check);
    if (fail.download) app.bridge.on("plugin:updater|download", () => ({ err: fail.download }));
    app.bridge.on("plugin:dialog|message", () => ({ ok: "Ok" }));
    await mount(<UpdateRow />);
    expect(checkTimes).toEqual([]);
    fireEvent.click(document.querySelector<HTMLElement>('[data-row="update"]')!);
    await elapse(10);
    expect(checkTimes).toHaveLength(1);
    const dialogs = app.bridge.calls("plugin:dialog|message");
    expect(dialogs).toHaveLength(1);
    expect(dialogs[0]).toMatchObject(shown);
  });
});
