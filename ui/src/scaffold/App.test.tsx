import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";
import { installFakeBridge, settle } from "../test/fakeBridge";

afterEach(() => {
  cleanup();
  delete window.webkit;
});

const shown = () => document.getElementById("engine-state")!.textContent;

describe("scaffolding page", () => {
  it("shows the state read at start and then only newer events", async () => {
    const bridge = installFakeBridge({
      get_engine_state: () => ({ ok: { epoch: 3, kind: "starting", mode: "mixed", since: 100 } }),
    });
    render(<App search="?windowTag=main" />);
    await act(() => settle());
    expect(shown()).toBe('{"kind":"starting","epoch":3,"mode":"mixed","since":100}');
    expect(screen.getByText("main").id).toBe("window-tag");

    act(() => bridge.dispatch("engine-state", { kind: "idle", epoch: 2 }));
    expect(shown()).toBe('{"kind":"starting","epoch":3,"mode":"mixed","since":100}');
    act(() => bridge.dispatch("engine-state", { kind: "running", epoch: 4, mode: "mixed", since: 101 }));
    expect(shown()).toBe('{"kind":"running","epoch":4,"mode":"mixed","since":101}');
  });

  it("an event that arrives before the read's reply is not rolled back by it", async () => {
    let answer: (reply: unknown) => void = () => {};
    const bridge = installFakeBridge({ get_engine_state: () => new Promise((resolve) => (answer = resolve)) });
    render(<App search="?windowTag=main" />);
    await act(() => settle());
    act(() => bridge.dispatch("engine-state", { kind: "running", epoch: 6, mode: "tun", since: 5 }));
    await act(async () => {
      answer({ ok: { kind: "starting", epoch: 5, mode: "tun", since: 4 } });
      await settle();
    });
    expect(shown()).toBe('{"kind":"running","epoch":6,"mode":"tun","since":5}');
  });

  it("without a tag shows main and warns", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    installFakeBridge({ get_engine_state: () => ({ ok: { kind: "idle", epoch: 0 } }) });
    render(<App search="" />);
    await act(() => settle());
    expect(document.getElementById("window-tag")!.textContent).toBe("main");
    expect(shown()).toBe('{"kind":"idle","epoch":0}');
    expect(warn).toHaveBeenCalledWith("No windowTag found in URL, defaulting to main window");
  });

  it("shows a failed read", async () => {
    installFakeBridge({ get_engine_state: () => ({ err: "state unavailable" }) });
    render(<App search="?windowTag=main" />);
    await act(() => settle());
    expect(document.getElementById("engine-error")!.textContent).toBe("state unavailable");
    expect(shown()).toBe('{"kind":"idle","epoch":0}');
  });
});
