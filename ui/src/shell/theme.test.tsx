import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { applyNativeTheme, THEME_CHANGE_EVENT, useThemeController, type ThemeController } from "./theme";

let app: FakeApp;
let controller: ThemeController;
let schemeListeners: (() => void)[];

function Probe() {
  controller = useThemeController();
  return null;
}

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => {});
  schemeListeners = [];
  window.matchMedia = ((query: string) => ({
    matches: false,
    media: query,
    addEventListener: (_: string, fn: () => void) => schemeListeners.push(fn),
    removeEventListener: () => {},
  })) as unknown as typeof window.matchMedia;
});
afterEach(() => {
  cleanup();
  app.remove();
});

const theme = () => document.documentElement.dataset.theme;

describe("theme controller", () => {
  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["system", "system"],
    ["blue", "system"],
    [undefined, "system"],
  ])("a stored preference %j starts as %s and is applied natively", async (stored, expected) => {
    app = installFakeApp(stored === undefined ? {} : { theme_pref_key: stored });
    render(<Probe />);
    await waitFor(() => expect(app.bridge.calls("set_native_window_theme")).toHaveLength(1));
    expect(theme()).toBe(expected);
    const native = expected === "system" ? null : expected;
    expect(app.bridge.calls("set_native_window_theme")[0]).toEqual({ theme: native });
    expect(app.bridge.calls("plugin:window|set_theme")[0]).toMatchObject({ value: native });
    expect(app.store.writes).toEqual([]);
  });

  it("setPref tells this window, the other windows and the store", async () => {
    app = installFakeApp();
    render(<Probe />);
    await waitFor(() => expect(app.bridge.calls("set_native_window_theme")).toHaveLength(1));
    const domEvents: unknown[] = [];
    window.addEventListener(THEME_CHANGE_EVENT, (e) => domEvents.push((e as CustomEvent).detail));
    act(() => controller.setPref("dark"));
    await waitFor(() => expect(app.store.data().theme_pref_key).toBe("dark"));
    expect(theme()).toBe("dark");
    expect(domEvents).toEqual(["dark"]);
    expect(app.bridge.calls("plugin:event|emit")).toEqual([{ event: THEME_CHANGE_EVENT, payload: "dark" }]);
  });

  it("adopts another window's preference without storing or re-emitting it; ignores bad payloads", async () => {
    app = installFakeApp({ theme_pref_key: "light" });
    render(<Probe />);
    await waitFor(() => expect(theme()).toBe("light"));
    act(() => app.bridge.dispatch(THEME_CHANGE_EVENT, "purple"));
    expect(theme()).toBe("light");
    act(() => app.bridge.dispatch(THEME_CHANGE_EVENT, "dark"));
    expect(theme()).toBe("dark");
    expect(controller.pref).toBe("dark");
    expect(app.store.writes).toEqual([]);
    expect(app.bridge.calls("plugin:event|emit")).toEqual([]);
  });

  it("while following the system, a desktop change is passed on as null", async () => {
    app = installFakeApp();
    render(<Probe />);
    await waitFor(() => expect(app.bridge.calls("set_native_window_theme")).toHaveLength(1));
    act(() => schemeListeners.forEach((fn) => fn()));
    await waitFor(() => expect(app.bridge.calls("set_native_window_theme")).toHaveLength(2));
    expect(app.bridge.calls("set_native_window_theme")[1]).toEqual({ theme: null });
  });
});

describe("applyNativeTheme", () => {
  it("a failing window setter does not stop the command", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    app = installFakeApp({}, { "plugin:window|set_theme": () => ({ err: "no window" }) });
    await applyNativeTheme("dark");
    expect(warn).toHaveBeenCalledWith("[theme] window.setTheme failed:", "no window");
    expect(app.bridge.calls("set_native_window_theme")).toEqual([{ theme: "dark" }]);
  });
});
