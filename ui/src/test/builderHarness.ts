// The configuration builder run as the app runs it, with the backend's side
// answered in memory: settings, the stored subscription, the resolver
// command and the file write. For the tests that hand the written
// config.json to the real core.
import { vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "./fakeBridge";
import { installFakeStore, type FakeStore } from "./fakeStore";
import { resetSettingsStoreForTests } from "../settings/store";
import { SettingKey } from "../settings";
import { buildCoreConfig, syncConfigBuild } from "../data/configBuilder";
import { resetSubscriptionStoreForTests } from "../data/subscriptions";

export const CONFIG_DIR = "/home/u/.config/cloud.quorlet.varnox";

export interface BuilderRun {
  bridge: FakeBridge;
  store: FakeStore;
  /** The text of config.json as last written (assembled from its pieces). */
  written(): string;
  /** The console warnings of the build (the builder's log lines). */
  warnings(): string[];
}

export interface BuilderSetup {
  settings?: Record<string, unknown>;
  /** The stored configuration of the selected subscription, as JSON text. */
  subscriptionText?: string;
  /** The answer of get_optimal_local_dns_server; an error text makes it fail. */
  bestDns?: { ok: string } | { err: string };
}

/** Fresh settings store, subscription store and bridge for one build. */
export function startBuilder({ settings = {}, subscriptionText = '{"outbounds":[]}', bestDns = { ok: "9.9.9.9" } }: BuilderSetup): BuilderRun {
  resetSettingsStoreForTests();
  resetSubscriptionStoreForTests();
  for (const level of ["debug", "info", "warn", "log", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  let parts: string[] = [];
  const bridge = installFakeBridge({
    "plugin:path|resolve_directory": () => ({ ok: CONFIG_DIR }),
    "plugin:sql|load": (args) => ({ ok: args.db }),
    "plugin:sql|select": (args) => ({
      ok: String((args.values as unknown[])[0]) === "sub" ? [{ config_content: subscriptionText }] : [],
    }),
    "plugin:fs|write_text_file": (args) => {
      const append = (args.options as { append?: boolean } | undefined)?.append === true;
      parts = append ? [...parts, String(args.data)] : [String(args.data)];
      return { ok: null };
    },
    "plugin:fs|rename": () => ({ ok: null }),
    get_optimal_local_dns_server: () => bestDns,
  });
  const store = installFakeStore(bridge, {
    "settings.json": { [SettingKey.selectedSubscription]: "sub", [SettingKey.clashApiSecret]: "0123456789abcdef01234567", ...settings },
  });
  return {
    bridge,
    store,
    written: () => parts.join(""),
    warnings: () => vi.mocked(console.warn).mock.calls.map((call) => call.map(String).join(" ")),
  };
}

export { buildCoreConfig, syncConfigBuild };
