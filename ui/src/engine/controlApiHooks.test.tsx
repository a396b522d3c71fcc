import { act, cleanup, renderHook } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetSettingsStoreForTests } from "../settings/store";
import { installFakeBridge, settle, type FakeBridge } from "../test/fakeBridge";
import { installFakeStore } from "../test/fakeStore";
import { useTrafficStream } from "./controlApiHooks";
import { fakeStreamFetch } from "../test/engineSupport";

let bridge: FakeBridge;

function setVisibility(state: "visible" | "hidden") {
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => state });
  document.dispatchEvent(new Event("visibilitychange"));
}

// A /traffic body that gives one sample and then stays open, noting its cancel.
function openTraffic(cancelled: string[], name: string) {
  const encoder = new TextEncoder();
  let sent = false;
  return new ReadableStream<Uint8Array>({
    pull(controller) {
      if (sent) return new Promise<void>(() => {});
      sent = true;
      controller.enqueue(encoder.encode('{"up":10,"down":20}\n'));
    },
    cancel: () => {
      cancelled.push(name);
    },
  });
}

beforeEach(() => {
  resetSettingsStoreForTests();
  bridge = installFakeBridge();
  installFakeStore(bridge, { "settings.json": { clash_api_secret_key: "abc" } });
});

afterEach(() => {
  cleanup();
  setVisibility("visible");
  bridge.remove();
});

describe("useTrafficStream", () => {
  it("closes the stream while the page is hidden and opens a new one when it shows", async () => {
    const cancelled: string[] = [];
    let opened = 0;
    const { fetch, calls } = fakeStreamFetch(() => ({ body: openTraffic(cancelled, `stream ${++opened}`) }));
    const { result } = renderHook(() => useTrafficStream({ kind: "running", epoch: 1 }, true, fetch));
    await act(() => settle(20));
    expect(calls.map((c) => c.url)).toEqual(["http://localhost:9191/traffic"]);
    expect(result.current).toEqual({ upload: 10, download: 20 });

    act(() => setVisibility("hidden"));
    await act(() => settle(20));
    expect(cancelled).toEqual(["stream 1"]);
    expect(result.current).toEqual({ upload: 0, download: 0 });
    expect(calls).toHaveLength(1);

    act(() => setVisibility("visible"));
    await act(() => settle(20));
    expect(calls).toHaveLength(2);
    expect(cancelled).toEqual(["stream 1"]);
    expect(result.current).toEqual({ upload: 10, download: 20 });
  });

  it("opens nothing for a page that starts hidden", async () => {
    setVisibility("hidden");
    const { fetch, calls } = fakeStreamFetch(() => ({ body: openTraffic([], "never") }));
    const { result } = renderHook(() => useTrafficStream({ kind: "running", epoch: 1 }, true, fetch));
    await act(() => settle(20));
    expect(calls).toEqual([]);
    expect(result.current).toEqual({ upload: 0, download: 0 });
  });
});
