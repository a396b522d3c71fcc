import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { InterfaceRoot } from "../InterfaceRoot";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { setCurrentLanguage } from "../texts";
import { resetFirstPaintForTests } from "./firstPaint";
import { startMainWindowServices } from "./mainWindow";
import { readWindowTag, viewForTag } from "./windowTag";
import { stubMatchMedia } from "../test/matchMedia";

let app: FakeApp;

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
  stubMatchMedia();
});

afterEach(() => {
  cleanup();
  // Work put off until the first paint belongs to the test that queued it.
  resetFirstPaintForTests();
  app?.remove();
  setCurrentLanguage("en");
  document.documentElement.removeAttribute("data-theme");
});

describe("window tag", () => {
  it.each([
    ["", "main", false, "main"],
    ["?windowTag=main", "main", true, "main"],
    ["?windowTag=sing-box-log", "sing-box-log", true, "log"],
    ["?windowTag=other", "other", true, "empty"],
    ["?windowTag=", "", true, "empty"],
  ])("%j is tag %j (present %s), view %s", (search, tag, present, view) => {
    expect(readWindowTag(search)).toEqual({ tag, present });
    expect(viewForTag(tag)).toBe(view);
  });

  it("without a tag shows the main interface and warns", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    app = installFakeApp();
    render(<InterfaceRoot search="" />);
    expect(await screen.findByRole("navigation")).toBeTruthy();
    expect(document.querySelector('[data-screen="home"]')).not.toBeNull();
    expect(warn).toHaveBeenCalledWith("No windowTag found in URL, defaulting to main window");
  });

  it("an unknown tag shows an empty page", async () => {
    app = installFakeApp();
    const { container } = render(<InterfaceRoot search="?windowTag=nope" />);
    await act(async () => {});
    expect(container.textContent).toBe("");
  });

  it("the log tag shows the log window", async () => {
    app = installFakeApp({}, {}, "sing-box-log");
    render(<InterfaceRoot search="?windowTag=sing-box-log" />);
    // The log window is a module of its own (see the settings screen below).
    await waitFor(() => expect(document.querySelector('[data-window="log"]')).not.toBeNull(), { timeout: 15_000 });
    expect(document.querySelector("nav")).toBeNull();
  });
});

describe("main window services", () => {
  it.each([
    ["main", true],
    ["sing-box-log", false],
  ])("start only in the window labelled main (%s)", (label, started) => {
    app = installFakeApp({}, {}, label);
    expect(startMainWindowServices()).toBe(started);
  });
});

describe("dock and screens", () => {
  it("switches screens, marks the active button and leaves developer options", async () => {
    app = installFakeApp();
    render(<InterfaceRoot search="?windowTag=main" />);
    const dock = await screen.findByRole("navigation");
    const button = (id: string) => dock.querySelector<HTMLButtonElement>(`[data-screen-id="${id}"]`)!;
    expect(button("home").hasAttribute("data-active")).toBe(true);

    fireEvent.click(button("settings"));
    await waitFor(() => expect(document.querySelector('[data-screen="settings"]')).not.toBeNull());
    expect(button("settings").hasAttribute("data-active")).toBe(true);
    expect(button("home").hasAttribute("data-active")).toBe(false);

    // The settings screen is a module of its own; on a loaded machine its
    // first import in jsdom can take longer than findBy's default second.
    fireEvent.click(await screen.findByText("About", undefined, { timeout: 15_000 }));
    fireEvent.click(await screen.findByText("Developer options", { selector: "button" }));
    await waitFor(() => expect(document.querySelector('[data-screen="developer_options"]')).not.toBeNull());
    expect(dock.querySelectorAll("[data-active]")).toHaveLength(0);

    fireEvent.click(button("configuration"));
    await waitFor(() => expect(document.querySelector('[data-screen="configuration"]')).not.toBeNull());
    expect(button("configuration").hasAttribute("data-active")).toBe(true);
  });

  it("switching the language re-creates the screen and relabels the dock", async () => {
    app = installFakeApp();
    render(<InterfaceRoot search="?windowTag=main" />);
    const dock = await screen.findByRole("navigation");
    fireEvent.click(dock.querySelector('[data-screen-id="settings"]')!);
    const before = await waitFor(() => {
      const el = document.querySelector('[data-screen="settings"]');
      expect(el).not.toBeNull();
      return el;
    });
    const row = await waitFor(() => {
      const el = document.querySelector<HTMLElement>('[data-row="language"]');
      expect(el).not.toBeNull();
      return el!;
    });
    fireEvent.click(row.querySelector("input")!);
    await waitFor(() => expect(dock.querySelector('[data-screen-id="settings"]')!.textContent).toBe("设置"));
    expect(document.documentElement.lang).toBe("zh");
    expect(app.store.data().language).toBe("zh");
    const after = document.querySelector('[data-screen="settings"]');
    expect(after).not.toBe(before);
    expect(app.bridge.calls("plugin:event|emit").some((a) => a.event === "status-changed")).toBe(true);
  });
});

describe("context menu", () => {
  it.each([
    [{ developer_toggle_key: true }, false],
    [{ developer_toggle_key: false }, true],
    [{}, true],
  ])("settings %j: suppressed %s", async (settings, suppressed) => {
    app = installFakeApp(settings);
    render(<InterfaceRoot search="?windowTag=main" />);
    await screen.findByRole("navigation");
    await act(async () => {});
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    document.body.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(suppressed);
  });
});
