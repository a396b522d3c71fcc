// The backend's key-value store service as the page sees it: one in-memory
// JSON object per file behind the "plugin:store|…" commands, with a log of
// every write so tests can tell reads that wrote from reads that did not.
import type { FakeBridge } from "./fakeBridge";

export interface FakeStore {
  files: Map<string, Record<string, unknown>>;
  /** Each set/delete as [file, key, value]. */
  writes: [string, string, unknown][];
  saves: number;
  data(file?: string): Record<string, unknown>;
}

export function installFakeStore(bridge: FakeBridge, initial: Record<string, Record<string, unknown>> = {}): FakeStore {
  const files = new Map<string, Record<string, unknown>>(
    Object.entries(initial).map(([file, content]) => [file, structuredClone(content)]),
  );
  const state: FakeStore = {
    files,
    writes: [],
    saves: 0,
    data: (file = "settings.json") => files.get(file) ?? {},
  };
  const file = (args: Record<string, unknown>) => {
    const path = String(args.path);
    let content = files.get(path);
    if (!content) {
      content = {};
      files.set(path, content);
    }
    return content;
  };
  bridge.on("plugin:store|load", (args) => (file(args), { ok: null }));
  bridge.on("plugin:store|get", (args) => {
    const content = file(args);
    const key = String(args.key);
    return { ok: key in content ? { exists: true, value: structuredClone(content[key]) } : { exists: false, value: null } };
  });
  bridge.on("plugin:store|set", (args) => {
    file(args)[String(args.key)] = structuredClone(args.value);
    state.writes.push([String(args.path), String(args.key), args.value]);
    return { ok: null };
  });
  bridge.on("plugin:store|delete", (args) => {
    const content = file(args);
    const key = String(args.key);
    const existed = key in content;
    delete content[key];
    state.writes.push([String(args.path), key, undefined]);
    return { ok: existed };
  });
  bridge.on("plugin:store|keys", (args) => ({ ok: Object.keys(file(args)) }));
  bridge.on("plugin:store|save", () => {
    state.saves++;
    return { ok: null };
  });
  return state;
}
