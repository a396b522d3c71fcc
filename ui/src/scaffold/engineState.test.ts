import { describe, expect, it } from "vitest";
import { adoptNewer, formatEngineState, initialEngineState, readWindowTag, type EngineState } from "./engineState";

const running: EngineState = { kind: "running", since: 1700000000, epoch: 4, mode: "mixed" };

describe("adoptNewer", () => {
  it.each<[string, EngineState, unknown, EngineState]>([
    ["a newer epoch replaces", initialEngineState, running, running],
    ["the same epoch is ignored", running, { ...running, kind: "stopping" }, running],
    ["an older epoch is ignored (late reply after an event)", running, { kind: "starting", epoch: 3, since: 1, mode: "mixed" }, running],
    ["epoch 0 idle at start changes nothing", initialEngineState, { kind: "idle", epoch: 0 }, initialEngineState],
    ["a payload without epoch is ignored", initialEngineState, { kind: "failed", reason: "x" }, initialEngineState],
    ["an epoch given as text is ignored", initialEngineState, { kind: "idle", epoch: "9" }, initialEngineState],
    ["null is ignored", running, null, running],
    ["an array is ignored", running, [{ kind: "idle", epoch: 9 }], running],
  ])("%s", (_name, current, incoming, expected) => {
    expect(adoptNewer(current, incoming)).toBe(expected);
  });
});

describe("formatEngineState", () => {
  it.each([
    [{ kind: "idle", epoch: 0 }, '{"kind":"idle","epoch":0}'],
    // Whatever order the members arrive in, the text is the same.
    [{ epoch: 2, kind: "idle" }, '{"kind":"idle","epoch":2}'],
    [{ since: 9, mode: "tun", kind: "running", epoch: 7 }, '{"kind":"running","epoch":7,"mode":"tun","since":9}'],
    [{ reason: "startup timeout", epoch: 5, at: 17, kind: "failed" }, '{"kind":"failed","epoch":5,"at":17,"reason":"startup timeout"}'],
  ])("%j -> %s", (state, text) => {
    expect(formatEngineState(state as EngineState)).toBe(text);
  });
});

describe("readWindowTag", () => {
  it.each([
    ["", "main", false],
    ["?windowTag=sing-box-log", "sing-box-log", true],
    ["?other=1&windowTag=main", "main", true],
    ["?windowTag=", "", true],
  ])("%j -> %j", (search, tag, present) => {
    expect(readWindowTag(search)).toEqual({ tag, present });
  });
});
