// A 2,000-node subscription built into config.json and checked by the real
// core, as a start does before the core runs it: the builder in Node with the
// bridge answered in memory, then `sing-box check` on the written file.
// Prints the median of 5 runs of build + check, and of each half.
//   bench/config_check/run (needs the real core: scripts/setup builds it)
import { afterAll, bench, describe } from "vitest";
import { SettingKey } from "../settings";
import { checkWithRealCore } from "../test/realCore";
import { buildCoreConfig, startBuilder } from "../test/builderHarness";
import { PROVIDER_NODES } from "../test/providerSubscription";

const NODES = 2000;
const RUNS = 5;

// The provider's node types in turn, each with a tag and server of its own.
function subscription(): string {
  const outbounds = Array.from({ length: NODES }, (_, i) => {
    const node = structuredClone(PROVIDER_NODES[i % PROVIDER_NODES.length]);
    return { ...node, tag: `${String(node.tag)} ${i}`, server: `s${i}.example.net` };
  });
  return JSON.stringify({ outbounds });
}

const text = subscription();
const times = { build: [] as number[], check: [] as number[], both: [] as number[] };

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

describe.skipIf(!process.env.VARNOX_REAL_CORE)(`config.json of ${NODES} nodes`, () => {
  bench(
    "build + sing-box check",
    async () => {
      const run = startBuilder({ subscriptionText: text, settings: { [SettingKey.proxyMode]: "manual" } });
      try {
        const started = performance.now();
        await buildCoreConfig("mixed", "sub");
        const built = performance.now();
        const answer = checkWithRealCore(run.written());
        const checked = performance.now();
        if (answer.code !== 0) throw new Error(`the core refused the configuration: ${answer.output}`);
        times.build.push(built - started);
        times.check.push(checked - built);
        times.both.push(checked - started);
      } finally {
        run.bridge.remove();
      }
    },
    { iterations: RUNS, warmupIterations: 1, time: 0, warmupTime: 0 },
  );
});

afterAll(() => {
  if (times.both.length === 0) return;
  // The warm-up run is recorded too: only the last RUNS count.
  const last = (values: number[]) => values.slice(-RUNS);
  process.stdout.write(
    `config.json of ${NODES} nodes, median of ${RUNS}: build + check ${median(last(times.both)).toFixed(0)} ms ` +
      `(build ${median(last(times.build)).toFixed(0)} ms, check ${median(last(times.check)).toFixed(0)} ms)\n`,
  );
});
