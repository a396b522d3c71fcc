// How the configuration builder scales with the subscription's size, in
// Node with the bridge answered in memory: the builder at 10,000 and 20,000
// nodes beside the floor of a build (read the row, parse, splice the nodes
// into the template, serialise, one write). The whole-process figure in the
// real page is bench/config_build; this one isolates the interface's logic.
//   cd ui && npx vitest bench src/data/configBuilder.bench.ts
import { afterAll, beforeAll, bench, describe } from "vitest";
import { installFakeBridge, type FakeBridge } from "../test/fakeBridge";
import { installFakeStore } from "../test/fakeStore";
import { SettingKey } from "../settings";
import { resetSettingsStoreForTests } from "../settings/store";
import { builtinTemplate } from ".";
import { buildCoreConfig } from "./configBuilder";
import { fs } from "../platform";
import { resetSubscriptionStoreForTests, subscriptionDatabase } from "./subscriptions";

// The same node shape as the whole-process benchmark: TLS, transport and a few scalars.
function subscription(count: number): string {
  const outbounds = Array.from({ length: count }, (_, i) => ({
    tag: `node-${i} 🇯🇵 Tokyo`,
    type: "vless",
    server: `s${i}.example.test`,
    server_port: 443,
    uuid: "6f1c4d2a-9a57-4e0b-b3a1-2d1f0c9e8a7b",
    flow: "xtls-rprx-vision",
    packet_encoding: "xudp",
    tls: {
      enabled: true,
      server_name: `s${i}.example.test`,
      utls: { enabled: true, fingerprint: "chrome" },
      reality: { enabled: true, public_key: "x".repeat(43), short_id: "ab12" },
    },
    transport: { type: "ws", path: "/ws", headers: { Host: `s${i}.example.test` } },
  }));
  return JSON.stringify({ outbounds });
}

const rows: Record<string, string> = {};
let bridge: FakeBridge;
let written = 0;

// The floor of a build, as the page's baseline: the same row read and one
// write of the text, both through the bridge.
async function baseline(identifier: string, templateText: string): Promise<number> {
  const db = await subscriptionDatabase();
  const rows = await db.select<{ config_content: string }[]>(
    "SELECT config_content FROM subscription_configs WHERE identifier = ?",
    [identifier],
  );
  const parsed = JSON.parse(rows[0].config_content) as { outbounds: { tag: string }[] };
  const config = JSON.parse(templateText) as { outbounds: { outbounds: string[] }[] };
  // A loop, as the builder does: a spread of 100,000 tags overflows the stack.
  for (const node of parsed.outbounds) {
    config.outbounds[1].outbounds.push(node.tag);
    config.outbounds[2].outbounds.push(node.tag);
    (config.outbounds as unknown[]).push(node);
  }
  const text = JSON.stringify(config);
  await fs.writeTextFile("baseline.json", text, { baseDir: "AppConfig" });
  return text.length;
}

beforeAll(() => {
  rows.n10k = subscription(10_000);
  rows.n20k = subscription(20_000);
  resetSettingsStoreForTests();
  resetSubscriptionStoreForTests();
  for (const level of ["debug", "info", "warn", "log"] as const) console[level] = () => {};
  bridge = installFakeBridge({
    "plugin:path|resolve_directory": () => ({ ok: "/home/u/.config/cloud.quorlet.varnox" }),
    "plugin:sql|load": (args) => ({ ok: args.db }),
    "plugin:sql|select": (args) => ({ ok: [{ config_content: rows[String((args.values as unknown[])[0])] }] }),
    "plugin:fs|write_text_file": (args) => {
      written += String(args.data).length;
      // The recorder would keep every written text alive across iterations.
      bridge.sent.length = 0;
      return { ok: null };
    },
    // A text above the message cap is assembled in a part file and renamed.
    "plugin:fs|rename": () => ({ ok: null }),
    get_optimal_local_dns_server: () => ({ ok: "9.9.9.9" }),
  });
  installFakeStore(bridge, {
    "settings.json": { [SettingKey.clashApiSecret]: "0123456789abcdef01234567", [SettingKey.proxyMode]: "manual" },
  });
});
afterAll(() => bridge?.remove());

const template = builtinTemplate("mixed");
const options = { iterations: 10, warmupIterations: 2, time: 0, warmupTime: 0 };

describe("config.json from 10,000 nodes", () => {
  bench("builder", async () => void (await buildCoreConfig("mixed", "n10k")), options);
  bench("baseline", async () => void (await baseline("n10k", template)), options);
});

describe("config.json from 20,000 nodes", () => {
  bench("builder", async () => void (await buildCoreConfig("mixed", "n20k")), options);
  bench("baseline", async () => void (await baseline("n20k", template)), options);
});
