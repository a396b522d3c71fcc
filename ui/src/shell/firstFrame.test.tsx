import { act, cleanup } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { flushSync } from "react-dom";
import { createRoot, hydrateRoot } from "react-dom/client";
import { mutate } from "swr";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { setCurrentLanguage, type Language } from "../texts";
import { FIRST_FRAME_KEY, rememberFirstFrame, takeFirstFrame } from "./firstFrame";
import { resetFirstPaintForTests } from "./firstPaint";
import { interfaceTree } from "./interfaceTree";
import { renderFirstFrame } from "./prerender";
import { stubMatchMedia } from "../test/matchMedia";

const BOOT = readFileSync(join(import.meta.dirname, "./first-frame.js"), "utf8");
const html = document.documentElement;
let app: FakeApp | undefined;
let container: HTMLElement;

beforeEach(() => {
  vi.spyOn(console, "debug").mockImplementation(() => {});
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  stubMatchMedia();
  localStorage.clear();
  container = document.createElement("div");
  container.id = "root";
  document.body.append(container);
});

afterEach(async () => {
  cleanup();
  // A page starts with no data read: the next test's first commit must not see this one's.
  await mutate(() => true, undefined, { revalidate: false });
  container.remove();
  document.getElementById("varnox-first-frame-zh")?.remove();
  resetFirstPaintForTests();
  app?.remove();
  app = undefined;
  setCurrentLanguage("en");
  for (const name of ["data-theme", "data-first-frame", "data-first-frame-pending", "lang"]) html.removeAttribute(name);
  window.history.replaceState(null, "", "/");
});

/** The page as the build writes it: the English frame at #root, the Chinese one in a template. */
function buildPage() {
  vi.stubEnv("SSR", true);
  const frames = { en: renderFirstFrame("en"), zh: renderFirstFrame("zh") };
  vi.unstubAllEnvs();
  setCurrentLanguage("en");
  container.innerHTML = frames.en;
  const template = document.createElement("template");
  template.id = "varnox-first-frame-zh";
  template.innerHTML = frames.zh;
  document.body.append(template);
  return frames;
}

/** What the boot script does before the body is drawn, then the end of parsing. */
function runBoot(search: string, hint?: unknown) {
  window.history.replaceState(null, "", `/index.html${search}`);
  if (hint !== undefined) localStorage.setItem(FIRST_FRAME_KEY, typeof hint === "string" ? hint : JSON.stringify(hint));
  new Function(BOOT)();
  document.dispatchEvent(new Event("readystatechange"));
}

/** Elements, attributes (the style as the DOM reads it) and texts, without comments or spelling of the markup. */
function shape(node: Node): string {
  if (node.nodeType === Node.TEXT_NODE) return JSON.stringify(node.textContent);
  if (!(node instanceof Element)) return "";
  const attributes = [...node.attributes]
    .map(({ name, value }) => `${name}=${name === "style" ? (node as HTMLElement).style.cssText : value}`)
    .sort();
  return `<${node.tagName} ${attributes.join(" ")}>${[...node.childNodes].map(shape).join("")}</>`;
}

describe("the build-time first frame", () => {
  it.each<[Language, string, string]>([
    ["en", "Home", "Not connected"],
    ["zh", "首页", "未连接"],
  ])("in %s is the home screen that the interface hydrates without a mismatch", async (language, dockLabel, status) => {
    app = installFakeApp({ language });
    buildPage();
    runBoot("", { language, theme: "dark" });
    expect(html.dataset.theme).toBe("dark");
    expect(container.querySelector('[data-screen="home"]')).not.toBeNull();
    expect(container.textContent).toContain(dockLabel);
    expect(container.textContent).toContain(status);
    const drawn = shape(container);

    // The frame is what the interface's own first commit draws.
    const fresh = document.createElement("div");
    document.body.append(fresh);
    const client = createRoot(fresh);
    setCurrentLanguage(language);
    flushSync(() => client.render(interfaceTree()));
    fresh.id = "root";
    expect(shape(fresh)).toBe(drawn);
    await act(async () => client.unmount());
    fresh.remove();
    resetFirstPaintForTests();

    const errors: unknown[] = [];
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(takeFirstFrame(container)).toBe(language);
    setCurrentLanguage(language);
    const root = await act(async () => hydrateRoot(container, interfaceTree(), { onRecoverableError: (error) => errors.push(error) }));
    expect(errors).toEqual([]);
    // (The fake backend lacks some commands that the mounted screens call; those failures are theirs.)
    expect(consoleError.mock.calls.filter((args) => /hydrat|did not match|server/i.test(args.map(String).join(" ")))).toEqual([]);
    expect(document.getElementById("varnox-first-frame-zh")).toBeNull();
    expect(html.hasAttribute("data-first-frame-pending")).toBe(false);
    // The hydrated page is the one the frame showed, now live.
    expect(container.textContent).toContain(dockLabel);
    expect(container.querySelector(".varnox-segmented-pill")).not.toBeNull();
    await act(async () => root.unmount());

  });

  it.each([
    ["no hint", "", undefined, { theme: "system", frame: "en", pending: false, lang: "en" }],
    ["a Chinese dark hint", "", { language: "zh", theme: "dark" }, { theme: "dark", frame: "zh", pending: false, lang: "zh" }],
    ["the main tag", "?windowTag=main", { language: "en", theme: "light" }, { theme: "light", frame: "en", pending: false, lang: "en" }],
    ["the log window", "?windowTag=sing-box-log", { language: "zh", theme: "dark" }, { theme: "dark", frame: "none", pending: true, lang: "en" }],
    ["an unknown tag", "?windowTag=other", undefined, { theme: "system", frame: "none", pending: true, lang: "en" }],
    ["a broken hint", "", "{not json", { theme: "system", frame: "en", pending: false, lang: "en" }],
    ["a hint of the wrong form", "", { language: "fr", theme: "purple" }, { theme: "system", frame: "en", pending: false, lang: "en" }],
  ])("the boot script with %s (another window's language is left to its view)", (_name, search, hint, expected) => {
    html.dataset.theme = "system";
    buildPage();
    runBoot(search, hint);
    expect({
      theme: html.dataset.theme,
      frame: html.dataset.firstFrame,
      pending: html.hasAttribute("data-first-frame-pending"),
      lang: html.getAttribute("lang"),
    }).toEqual(expected);
  });

  it("in a window other than the main interface is cleared before its view renders", () => {
    buildPage();
    runBoot("?windowTag=sing-box-log");
    expect(takeFirstFrame(container)).toBeNull();
    expect(container.childNodes.length).toBe(0);
    expect(html.hasAttribute("data-first-frame-pending")).toBe(false);
  });

  it("is not hydrated where the page has none (a build without it)", () => {
    runBoot("", { language: "zh" });
    expect(takeFirstFrame(container)).toBeNull();
  });
});

describe("the first frame's hint", () => {
  it("follows the language and theme as they are adopted, keeping the other", () => {
    rememberFirstFrame({ theme: "dark" });
    rememberFirstFrame({ language: "zh" });
    expect(JSON.parse(localStorage.getItem(FIRST_FRAME_KEY)!)).toEqual({ language: "zh", theme: "dark" });
    rememberFirstFrame({ theme: "system" });
    expect(JSON.parse(localStorage.getItem(FIRST_FRAME_KEY)!)).toEqual({ language: "zh", theme: "system" });
  });

  it("replaces a broken value", () => {
    localStorage.setItem(FIRST_FRAME_KEY, "[broken");
    rememberFirstFrame({ language: "en" });
    expect(JSON.parse(localStorage.getItem(FIRST_FRAME_KEY)!)).toEqual({ language: "en" });
  });

  it("is written by the shell when the stored language and theme are read", async () => {
    app = installFakeApp({ language: "zh", theme_pref_key: "dark" });
    const root = createRoot(container);
    await act(async () => root.render(interfaceTree("?windowTag=main")));
    await vi.waitFor(() => expect(JSON.parse(localStorage.getItem(FIRST_FRAME_KEY) ?? "{}")).toEqual({ language: "zh", theme: "dark" }));
    await act(async () => root.unmount());
  });
});
