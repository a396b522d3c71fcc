import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { settle } from "../test/fakeBridge";
import type { EngineState } from "./engineState";
import { useFailedStateDialog } from "./useServiceActions";

let fake: FakeApp;

function Probe({ state }: { state: EngineState }) {
  useFailedStateDialog(state);
  return null;
}

afterEach(() => {
  cleanup();
  fake.remove();
});

// Epochs are unique per case: a page shows each failed state once.
describe("failed-state dialog", () => {
  it.each([
    ["a launch error", 101, "spawn failed: No such file or directory", ["Error|Connect failed: spawn failed: No such file or directory"]],
    ["a core that ended with status 2", 102, "sing-box exited unexpectedly (code=2)", ["Error|Connect failed: sing-box exited unexpectedly (code=2)"]],
    // The core-exit notice shows this one with the core's own output.
    ["a core that ended with status 1", 103, "sing-box exited unexpectedly (code=1)", []],
  ])("%s: dialogs %j, then the error is cleared", async (_name, epoch, reason, shown) => {
    fake = installFakeApp({}, { "plugin:dialog|message": () => ({ ok: "Ok" }), clear_engine_error: () => ({ ok: null }) });
    const view = render(<Probe state={{ kind: "failed", epoch, reason }} />);
    await settle();
    await vi.waitFor(() => expect(fake.bridge.calls("clear_engine_error")).toHaveLength(1));
    expect(fake.bridge.calls("plugin:dialog|message").map((a) => `${a.title}|${a.message}`)).toEqual(shown);
    // The same state again (a re-render) shows and clears nothing more.
    view.rerender(<Probe state={{ kind: "failed", epoch, reason }} />);
    await settle();
    expect(fake.bridge.calls("plugin:dialog|message")).toHaveLength(shown.length);
    expect(fake.bridge.calls("clear_engine_error")).toHaveLength(1);
  });
});
