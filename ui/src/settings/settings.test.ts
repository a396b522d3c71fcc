import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { installFakeStore, type FakeStore } from "../test/fakeStore";
import {
  getBypassRouterWatchdogInterval,
  getClashApiSecret,
  getDirectDns,
  getLanguage,
  getProxyMode,
  getProxyPort,
  getStageVersion,
  getStoreValue,
  getThemePref,
  getTunStack,
  getUserAgentSetting,
  getAllowLan,
  getLastUpdateCheckTime,
  setEnableBypassRouter,
  setProxyPort,
  parseProxyPort,
  languageFromLocale,
  SettingKey,
  SECRET_CHANGED_EVENT,
  setStoreValue,
  deleteStoreValue,
} from ".";
import { resetSettingsStoreForTests } from "./store";

let bridge: FakeBridge;
let store: FakeStore;

function start(settings: Record<string, unknown> = {}, extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  bridge = installFakeBridge({
    "plugin:os|locale": () => ({ ok: "en-US" }),
    "plugin:os|os_type": () => ({ ok: "linux" }),
    get_optimal_local_dns_server: () => ({ ok: "9.9.9.9" }),
    ...extra,
  });
  store = installFakeStore(bridge, { "settings.json": settings });
}

beforeEach(() => {
  resetSettingsStoreForTests();
  vi.spyOn(console, "debug").mockImplementation(() => {});
});
afterEach(() => bridge?.remove());

describe("proxy port", () => {
  it.each([
    [undefined, 6789],
    [0, 6789],
    [65536, 6789],
    [80.5, 6789],
    ["abc", 6789],
    ["", 6789],
    [null, 6789],
    [true, 6789],
    ["8080", 8080],
    [" 8080 ", 8080],
    [1, 1],
    [65535, 65535],
    [7890, 7890],
  ])("stored %j reads as %i", (stored, expected) => {
    expect(parseProxyPort(stored)).toBe(expected);
  });

  it("reads through the store and refuses invalid writes without storing", async () => {
    start({ [SettingKey.proxyPort]: "8080" });
    expect(await getProxyPort()).toBe(8080);
    for (const bad of [0, 65536, 80.5, "8080", Number.NaN]) {
      await expect(setProxyPort(bad)).rejects.toThrow("invalid_proxy_port");
    }
    expect(store.writes).toEqual([]);
    await setProxyPort(7890);
    expect(store.data()[SettingKey.proxyPort]).toBe(7890);
  });
});

describe("proxy-mode migration", () => {
  it.each([
    [{ [SettingKey.legacyEnableTun]: true }, "tun"],
    [{ [SettingKey.legacyEnableTun]: true, [SettingKey.legacySkipSystemProxy]: true }, "tun"],
    [{ [SettingKey.legacySkipSystemProxy]: true }, "manual"],
    [{ [SettingKey.legacySkipSystemProxy]: 1 }, "manual"],
    [{}, "system"],
    [{ [SettingKey.legacyEnableTun]: false, [SettingKey.legacySkipSystemProxy]: "" }, "system"],
    [{ [SettingKey.proxyMode]: "invalid", [SettingKey.legacyEnableTun]: true }, "tun"],
  ])("%j derives %s and stores it, keeping the legacy keys", async (settings, mode) => {
    start(settings);
    expect(await getProxyMode()).toBe(mode);
    expect(store.data()[SettingKey.proxyMode]).toBe(mode);
    for (const key of Object.keys(settings)) if (key !== SettingKey.proxyMode) expect(store.data()).toHaveProperty(key);
    expect(store.saves).toBeGreaterThan(0);
  });

  it.each(["tun", "system", "manual"])("a stored %s is returned without a write", async (mode) => {
    start({ [SettingKey.proxyMode]: mode, [SettingKey.legacyEnableTun]: true });
    expect(await getProxyMode()).toBe(mode);
    expect(store.writes).toEqual([]);
  });
});

describe("control-API secret", () => {
  it("is created once, 24 lower-case hex digits, and kept", async () => {
    start();
    const first = await getClashApiSecret();
    expect(first).toMatch(/^[0-9a-f]{24}$/);
    expect(await getClashApiSecret()).toBe(first);
    expect(store.writes.filter(([, key]) => key === SettingKey.clashApiSecret)).toHaveLength(1);
  });

  it("two first reads at the same moment share one generation", async () => {
    start();
    const [a, b, c] = await Promise.all([getClashApiSecret(), getClashApiSecret(), getClashApiSecret()]);
    expect(a).toBe(b);
    expect(b).toBe(c);
    expect(store.data()[SettingKey.clashApiSecret]).toBe(a);
    expect(store.writes.filter(([, key]) => key === SettingKey.clashApiSecret)).toHaveLength(1);
  });

  const storedSecret = "0123456789abcdef01234567";
  const reads = () => bridge.calls("plugin:store|get").filter((a) => a.key === SettingKey.clashApiSecret).length;

  it.each<[string, () => void | Promise<void>, string, number]>([
    ["nothing changed", () => {}, storedSecret, 0],
    // A write also reads the value it replaces (put back when the save fails).
    ["this page stored a new secret", () => setStoreValue(SettingKey.clashApiSecret, "fedcba"), "fedcba", 2],
    ["this page removed it (a new one is generated)", () => deleteStoreValue(SettingKey.clashApiSecret), "generated", 3],
    [
      "another page announced a new one",
      () => {
        store.data()[SettingKey.clashApiSecret] = "0a0b0c";
        bridge.dispatch(SECRET_CHANGED_EVENT, null);
      },
      "0a0b0c",
      1,
    ],
    [
      "the file changed without an announcement (kept until one comes)",
      () => void (store.data()[SettingKey.clashApiSecret] = "0a0b0c"),
      storedSecret,
      0,
    ],
  ])("is kept in memory; %s", async (_, change, expected, extraReads) => {
    start({ [SettingKey.clashApiSecret]: storedSecret });
    expect(await getClashApiSecret()).toBe(storedSecret);
    for (let i = 0; i < 5; i++) await getClashApiSecret();
    expect(reads()).toBe(1);
    await change();
    const after = await getClashApiSecret();
    if (expected === "generated") expect(after).toMatch(/^[0-9a-f]{24}$/);
    else expect(after).toBe(expected);
    expect(await getClashApiSecret()).toBe(after);
    expect(reads()).toBe(1 + extraReads);
  });

  it("a read that began before a change does not keep the old value", async () => {
    start({ [SettingKey.clashApiSecret]: storedSecret });
    // The store answers the first read with the old value only after the change was announced.
    let answer: () => void = () => {};
    bridge.on("plugin:store|get", () => new Promise((resolve) => (answer = () => resolve({ ok: { exists: true, value: storedSecret } }))));
    const first = getClashApiSecret();
    await settle();
    installFakeStore(bridge, { "settings.json": { [SettingKey.clashApiSecret]: "0a0b0c" } });
    bridge.dispatch(SECRET_CHANGED_EVENT, null);
    answer();
    expect(await first).toBe(storedSecret);
    expect(await getClashApiSecret()).toBe("0a0b0c");
  });

  it("a generated secret is announced to the other pages", async () => {
    start({}, { "plugin:event|emit": () => ({ ok: null }) });
    await getClashApiSecret();
    expect(bridge.calls("plugin:event|emit")).toEqual([{ event: SECRET_CHANGED_EVENT, payload: null }]);
  });

  it("a stored secret is returned unchanged", async () => {
    start({ [SettingKey.clashApiSecret]: "0123456789abcdef01234567" });
    expect(await getClashApiSecret()).toBe("0123456789abcdef01234567");
    expect(store.writes).toEqual([]);
  });
});

describe("generic read", () => {
  it.each([
    [undefined, "d"],
    [null, "d"],
    ["", "d"],
    [false, false],
    [0, 0],
    ["x", "x"],
  ])("stored %j with default d gives %j", async (stored, expected) => {
    start(stored === undefined ? {} : { k: stored });
    expect(await getStoreValue("k", "d")).toEqual(expected);
    expect(store.writes).toEqual([]);
  });
});

describe("a write whose save fails", () => {
  // A full disk: the error reaches the caller, and readers keep seeing what
  // the file holds rather than the value that was never saved.
  it.each([
    ["a stored key keeps its value", { language: "en" }, "en"],
    ["an absent key stays absent", {}, undefined],
  ])("%s", async (_name, settings, kept) => {
    start(settings, {});
    bridge.on("plugin:store|save", () => ({ err: "No space left on device (os error 28)" }));
    await expect(setStoreValue("language", "zh")).rejects.toBe("No space left on device (os error 28)");
    expect(await getStoreValue("language")).toBe(kept);
    expect("language" in store.data()).toBe(kept !== undefined);
  });
});

describe("a settings.json with the wrong type in every key", () => {
  const wrong = Object.fromEntries(Object.values(SettingKey).map((key) => [key, { nested: [1] }]));

  it("reads as the defaults and is only written by the secret", async () => {
    start({ ...wrong, [SettingKey.proxyMode]: "system" });
    expect(await getProxyPort()).toBe(6789);
    expect(await getThemePref()).toBe("system");
    expect(await getBypassRouterWatchdogInterval()).toBe("24");
    expect(await getStageVersion()).toBe("stable");
    expect(await getTunStack()).toBeUndefined();
    expect(await getUserAgentSetting()).toBe("default");
    expect(await getDirectDns()).toBe("9.9.9.9");
    expect(await getLanguage()).toBe("en");
    expect(await getLastUpdateCheckTime()).toBe(0);
    expect(await getAllowLan()).toBe(true); // an object is truthy, as a flag reads it
    expect(await getProxyMode()).toBe("system");
    expect(store.writes).toEqual([]);
    const secret = await getClashApiSecret();
    expect(secret).toMatch(/^[0-9a-f]{24}$/);
    expect(store.writes.map(([, key]) => key)).toEqual([SettingKey.clashApiSecret]);
  });
});

describe("small readers", () => {
  it.each([
    [SettingKey.themePref, "blue", getThemePref, "system"],
    [SettingKey.themePref, "dark", getThemePref, "dark"],
    [SettingKey.bypassRouterWatchdogInterval, "6", getBypassRouterWatchdogInterval, "24"],
    [SettingKey.bypassRouterWatchdogInterval, "disabled", getBypassRouterWatchdogInterval, "disabled"],
    [SettingKey.stageVersion, "nightly", getStageVersion, "stable"],
    [SettingKey.stageVersion, "beta", getStageVersion, "beta"],
    [SettingKey.tunStack, "gvisor", getTunStack, "gvisor"],
    [SettingKey.directDns, " 1.1.1.1 ", getDirectDns, " 1.1.1.1 "],
    [SettingKey.language, "fr", getLanguage, "fr"],
  ] as const)("%s stored %j reads %j", async (key, stored, read, expected) => {
    start({ [key]: stored });
    expect(await (read as () => Promise<unknown>)()).toBe(expected);
  });

  it("falls back to 223.5.5.5 when the backend finds no resolver", async () => {
    start({}, { get_optimal_local_dns_server: () => ({ ok: "" }) });
    expect(await getDirectDns()).toBe("223.5.5.5");
  });

  it.each([
    ["zh-TW", "zh"],
    ["zh_CN.UTF-8", "zh"],
    ["en-GB", "en"],
    [null, "en"],
    ["", "en"],
  ])("locale %j suggests %s", (locale, language) => {
    expect(languageFromLocale(locale)).toBe(language);
  });
});

describe("bypass router", () => {
  it("is refused on Linux with the toast and nothing stored", async () => {
    start({ [SettingKey.enableBypassRouter]: false });
    expect(await setEnableBypassRouter(true)).toBe(false);
    expect(store.data()[SettingKey.enableBypassRouter]).toBe(false);
    expect(store.writes).toEqual([]);
  });
});
