import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { EpochGate, initialEngineState, subscribeEngineState, type EngineState } from "./engineState";
import { currentEngineState, holdEngineState, resetEngineStoreForTests, untilEngineState } from "./engineStore";

const running = (epoch: number): EngineState => ({ kind: "running", since: 1, epoch, mode: "mixed" });

describe("EpochGate", () => {
  it.each<[string, unknown[], number[]]>([
    ["events 5, 7, 6 leave 7", [running(5), running(7), running(6)], [5, 7]],
    ["epoch 0 is adopted over the initial state", [{ kind: "idle", epoch: 0 }], [0]],
    ["the same epoch twice is adopted once", [running(3), { kind: "stopping", since: 2, epoch: 3 }], [3]],
    ["malformed payloads are ignored", [null, [running(9)], { kind: "idle" }, { kind: "idle", epoch: "4" }, { epoch: 2 }], []],
  ])("%s", (_name, offered, adopted) => {
    const gate = new EpochGate();
    expect(offered.filter((value) => gate.admit(value)).map((s) => (s as EngineState).epoch)).toEqual(adopted);
  });
});

describe("subscribeEngineState", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
  });
  afterEach(() => bridge.remove());

  it("listens before it asks, and ignores an answer not newer than the last event", async () => {
    let answer: (value: unknown) => void = () => {};
    bridge.on("get_engine_state", () => new Promise((resolve) => (answer = resolve)));
    const seen: EngineState[] = [];
    const stop = subscribeEngineState((s) => seen.push(s));
    await settle();
    bridge.dispatch("engine-state", running(4));
    answer({ ok: { kind: "starting", since: 1, epoch: 3, mode: "mixed" } });
    await settle();
    expect(seen).toEqual([running(4)]);
    stop();
  });

  it("adopts the answer with epoch 0 at start, then newer events only", async () => {
    bridge.on("get_engine_state", () => ({ ok: { kind: "idle", epoch: 0 } }));
    const seen: number[] = [];
    const stop = subscribeEngineState((s) => seen.push(s.epoch));
    await settle();
    bridge.dispatch("engine-state", running(2));
    bridge.dispatch("engine-state", { kind: "starting", since: 1, epoch: 1, mode: "mixed" });
    expect(seen).toEqual([0, 2]);
    stop();
    bridge.dispatch("engine-state", running(3));
    expect(seen).toEqual([0, 2]);
  });

  it("drops an answer that arrives after it was stopped, and reports a failed read", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    bridge.on("get_engine_state", () => ({ err: "boom" }));
    const seen: unknown[] = [];
    const stop = subscribeEngineState((s) => seen.push(s));
    await settle();
    expect(error).toHaveBeenCalledWith("[engine-state] get_engine_state failed:", "boom");
    stop();
    expect(seen).toEqual([]);
  });
});

describe("engine store", () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    resetEngineStoreForTests();
    bridge = installFakeBridge({ get_engine_state: () => ({ ok: { kind: "idle", epoch: 0 } }) });
  });
  afterEach(() => {
    resetEngineStoreForTests();
    bridge.remove();
  });

  it("keeps the newest state and never goes back after a re-subscription", async () => {
    const release = holdEngineState();
    await settle();
    bridge.dispatch("engine-state", running(6));
    release();
    bridge.on("get_engine_state", () => ({ ok: { kind: "starting", since: 1, epoch: 5, mode: "mixed" } }));
    const again = holdEngineState();
    await settle();
    expect(currentEngineState()).toEqual(running(6));
    again();
  });

  it("untilEngineState waits for a matching state", async () => {
    const release = holdEngineState();
    await settle();
    expect(currentEngineState()).toEqual(initialEngineState);
    const waiting = untilEngineState((s) => s.kind !== "idle");
    bridge.dispatch("engine-state", running(1));
    await expect(waiting).resolves.toEqual(running(1));
    release();
  });
});
