// What the native display tests and the builder benchmark call in the test
// page (window.varnoxData): the data layer itself, and the benchmark's
// baseline, which does the least any build must do.
import * as data from "../data";
import { fs, sql } from "../platform";
import { setStoreValue, getStoreValue } from "../settings/store";

/**
 * The floor of a build: read the same row, parse it, splice its nodes into a
 * template, serialise, and make one write of the same size as config.json.
 */
/** Milliseconds of each step of the last baseline build: where the floor's time goes. */
export const baselineSteps = { read: 0, parse: 0, splice: 0, write: 0 };

export async function baselineBuild(identifier: string, templateText: string, size = 0): Promise<number> {
  let mark = performance.now();
  const step = (name: keyof typeof baselineSteps) => {
    const now = performance.now();
    baselineSteps[name] = now - mark;
    mark = now;
  };
  const db = await data.subscriptionDatabase();
  const rows = await db.select<{ config_content: string }[]>(
    "SELECT config_content FROM subscription_configs WHERE identifier = ?",
    [identifier],
  );
  step("read");
  const subscription = JSON.parse(rows[0].config_content) as { outbounds: { tag: string }[] };
  step("parse");
  const config = JSON.parse(templateText) as { outbounds: { outbounds: string[] }[] };
  // A loop, as the builder does: a spread of 100,000 tags overflows the stack.
  for (const node of subscription.outbounds) {
    config.outbounds[1].outbounds.push(node.tag);
    config.outbounds[2].outbounds.push(node.tag);
    (config.outbounds as unknown[]).push(node);
  }
  let text = JSON.stringify(config);
  // The same number of bytes as the build it is compared with.
  if (text.length < size) text += " ".repeat(size - text.length);
  step("splice");
  await fs.writeTextFile("baseline.json", text, { baseDir: "AppConfig" });
  step("write");
  return text.length;
}

/** Stores a subscription row directly (benchmarks and tests of large inputs). */
export async function storeSubscription(identifier: string, url: string, config: unknown): Promise<void> {
  const db = await data.subscriptionDatabase();
  await db.execute(
    "INSERT INTO subscriptions (identifier, name, subscription_url, official_website, used_traffic, total_traffic, expire_time, last_update_time) VALUES (?, ?, ?, ?, 0, 1, 0, 0)",
    [identifier, identifier, url, ""],
  );
  await db.execute("INSERT INTO subscription_configs (identifier, config_content) VALUES (?, ?)", [identifier, JSON.stringify(config)]);
}

/** The length of config.json as written. */
export async function configSize(): Promise<number> {
  return (await fs.readTextFile(data.CONFIG_FILE, { baseDir: "AppConfig" })).length;
}

export const pageHook = { ...data, baselineBuild, baselineSteps, storeSubscription, configSize, setStoreValue, getStoreValue, sql };

declare global {
  interface Window {
    varnoxData?: typeof pageHook;
  }
}
