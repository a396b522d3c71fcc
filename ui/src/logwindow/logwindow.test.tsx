import { act, cleanup, fireEvent, render, renderHook, screen, waitFor, configure } from "@testing-library/react";
import { Profiler } from "react";
import { toast } from "sonner";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { builtinTemplate, templateCacheKey } from "../data";
import { resetEngineStoreForTests } from "../engine/engineStore";
import { installFakeHttp, pieceStream } from "../test/engineSupport";
import { MAX_LOG_ENTRIES, type EngineState, type LogEntry } from "../engine";
import { settle } from "../test/fakeBridge";
import { installFakeApp, type FakeApp } from "../test/fakeApp";
import { escapeRegExp, highlightParts } from "./highlight";
import LogWindow from "./LogWindow";
import { LOG_FLUSH_MAX_MS, LOG_IDLE_FLUSH_MS, LOG_MIN_FLUSH_MS, LogFeed, STREAM_OPEN_FALLBACK_MS, useLogFeed } from "./logRing";
import { LogStreamReader, type FromLogReader, type ReaderFetch, type ToLogReader } from "./logStreamReader";
import { resetLogStreamWorkerForTests } from "./logStreamClient";
import { LogsPanel, shownEntries } from "./LogsPanel";
import { templateFromText } from "./TemplateEditor";
import { stubMatchMedia } from "../test/matchMedia";

// Mounting whole screens is slow on a loaded machine; the timings under test are fake or generous.
vi.setConfig({ testTimeout: 30_000 });
configure({ asyncUtilTimeout: 5000 });

let app: FakeApp;

const entry = (message: string): LogEntry => ({ type: "info", payload: message, message, timestamp: "12:00:00" });
const marks = (parts: { text: string; match: boolean }[]) => parts.filter((p) => p.match).map((p) => p.text);

describe("filter and highlight", () => {
  const messages = ["call f(x) failed", "ERROR: disk", "an error and an Error", "plain line", "İstanbul error here", "a.b*c"];
  it.each([
    // filter, messages shown, marked parts of each shown message
    ["(", ["call f(x) failed"], [["("]]],
    ["ERROR", ["ERROR: disk", "an error and an Error", "İstanbul error here"], [["ERROR"], ["error", "Error"], ["error"]]],
    [".*", [], []],
    ["b*c", ["a.b*c"], [["b*c"]]],
    ["error here", ["İstanbul error here"], [["error here"]]],
    ["", messages, messages.map(() => [])],
  ])("filter %j", (filter, shown, marked) => {
    const result = shownEntries(messages.map(entry), filter).map((e) => e.message);
    expect(result).toEqual(shown);
    expect(result.map((m) => marks(highlightParts(m, filter)))).toEqual(marked);
    // The parts always put the message back together, letter case and all.
    for (const m of result) expect(highlightParts(m, filter).map((p) => p.text).join("")).toBe(m);
  });

  it("a match after a dotted capital I keeps its exact place", () => {
    expect(highlightParts("İİİ key=value", "key")).toEqual([
      { text: "İİİ ", match: false },
      { text: "key", match: true },
      { text: "=value", match: false },
    ]);
  });

  it.each(["(", ")", "[", "\\", "^$", "a|b", "{2}", "/", "?", "+", "-"])("%j is taken literally", (filter) => {
    expect(() => new RegExp(escapeRegExp(filter), "iu")).not.toThrow();
    expect(new RegExp(escapeRegExp(filter), "iu").test(`x${filter}y`)).toBe(true);
  });
});

describe("template text", () => {
  const template = builtinTemplate("mixed");
  it.each([
    ['"only a text"', "Invalid JSON/JSONC format"],
    ["42", "Invalid JSON/JSONC format"],
    ["null", "Invalid JSON/JSONC format"],
    ["true", "Invalid JSON/JSONC format"],
    ["", "Invalid JSON/JSONC format"],
    ["{ broken", "Invalid JSON/JSONC format"],
    ["[]", "Invalid template: template: not a JSON object"],
    ['{"log": {}}', "Invalid template:"],
  ])("%j is refused with %j", (text, message) => {
    expect(() => templateFromText(text)).toThrow(message);
  });

  it("accepts a complete template with comments and trailing commas", () => {
    const text = `// from a file\n${template.slice(0, -1)}, /* tail */ }`;
    expect(templateFromText(text)).toEqual(JSON.parse(template));
  });
});

// ---- the window ----

function logStream(lines: string[]) {
  return pieceStream(lines.map((line) => `${line}\n`));
}

let streamLines: string[];
let configText: () => { ok: string } | { err: string };

function setUpWindow(engine: { kind: string; epoch: number } = { kind: "running", epoch: 2 }) {
  app = installFakeApp({}, {
    get_engine_state: () => ({ ok: engine }),
    read_effective_config: () => configText(),
    "plugin:clipboard-manager|write_text": () => ({ ok: null }),
  }, "sing-box-log");
  vi.stubGlobal("fetch", async (url: string) => {
    const body = url.endsWith("/logs") ? logStream(streamLines) : pieceStream(['{"up": 2048, "down": 1536}\n']);
    return { ok: true, status: 200, body } as unknown as Response;
  });
}

async function mountWindow(onCommit?: () => void) {
  render(
    <Profiler id="log" onRender={() => onCommit?.()}>
      <LogWindow />
    </Profiler>,
  );
  await waitFor(() => expect(document.querySelector('[data-window="log"]:not([data-loading])')).not.toBeNull());
}

beforeEach(() => {
  stubMatchMedia();
  resetEngineStoreForTests();
  streamLines = [];
  configText = () => ({ ok: '{"log":{"level":"info"}}' });
  for (const level of ["log", "debug", "info", "warn", "error"] as const) vi.spyOn(console, level).mockImplementation(() => {});
  vi.spyOn(toast, "error");
  vi.spyOn(toast, "success");
  vi.spyOn(toast, "promise");
});

afterEach(() => {
  cleanup();
  app?.remove();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  resetEngineStoreForTests();
});

describe("log window", () => {
  // jsdom lays nothing out: give the list the height of an 800 x 600 window's panel.
  const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetHeight")!;
  const width = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "offsetWidth")!;
  const clientHeight = Object.getOwnPropertyDescriptor(Element.prototype, "clientHeight")!;
  const clientWidth = Object.getOwnPropertyDescriptor(Element.prototype, "clientWidth")!;
  beforeEach(() => {
    Object.defineProperty(Element.prototype, "clientHeight", {
      configurable: true,
      get(this: Element) {
        return this.hasAttribute("data-log-list") ? 520 : 0;
      },
    });
    Object.defineProperty(Element.prototype, "clientWidth", { configurable: true, get: () => 800 });
    Object.defineProperty(HTMLElement.prototype, "offsetHeight", {
      configurable: true,
      get(this: HTMLElement) {
        return this.hasAttribute("data-log-list") ? 520 : this.hasAttribute("data-logrow") ? 17 : 0;
      },
    });
    Object.defineProperty(HTMLElement.prototype, "offsetWidth", { configurable: true, get: () => 800 });
  });
  afterEach(() => {
    Object.defineProperty(HTMLElement.prototype, "offsetHeight", height);
    Object.defineProperty(HTMLElement.prototype, "offsetWidth", width);
    Object.defineProperty(Element.prototype, "clientHeight", clientHeight);
    Object.defineProperty(Element.prototype, "clientWidth", clientWidth);
  });
  it("shows the core's lines as text, filters and highlights them", async () => {
    streamLines = [
      JSON.stringify({ type: "info", payload: "inbound/mixed[0]: connection from 127.0.0.1" }),
      JSON.stringify({ type: "error", payload: '<img src=x onerror="window.pwned=1"> dial failed (ERROR)' }),
      JSON.stringify({ type: "warn", payload: "İİ retry error" }),
    ];
    setUpWindow();
    await mountWindow();
    await waitFor(() => expect(document.querySelectorAll("[data-logrow]")).toHaveLength(3));
    expect(document.querySelector("[data-log-list] img")).toBeNull();
    expect(document.querySelector("[data-log-list]")!.textContent).toContain('<img src=x onerror="window.pwned=1">');
    expect(document.querySelector("[data-statusbar]")!.textContent).toContain("2.0 KB/s");

    fireEvent.change(document.querySelector("[data-log-filter]")!, { target: { value: "error" } });
    const rows = [...document.querySelectorAll("[data-logrow]")];
    expect(rows.map((r) => r.textContent!.replace(/^\d\d:\d\d:\d\d/, ""))).toEqual([
      '[error] <img src=x onerror="window.pwned=1"> dial failed (ERROR)',
      "[warn] İİ retry error",
    ]);
    expect([...document.querySelectorAll("mark.varnox-highlight")].map((m) => m.textContent)).toEqual(["error", "error", "ERROR", "error"]);

    fireEvent.change(document.querySelector("[data-log-filter]")!, { target: { value: "(" } });
    expect([...document.querySelectorAll("mark.varnox-highlight")].map((m) => m.textContent)).toEqual(["("]);

    fireEvent.change(document.querySelector("[data-log-filter]")!, { target: { value: "nothing like this" } });
    expect(screen.getByText("nothing like this")).toBeTruthy();
    expect(document.querySelector('[data-empty="no-match"]')).not.toBeNull();

    fireEvent.change(document.querySelector("[data-log-filter]")!, { target: { value: "" } });
    fireEvent.click(document.querySelector('[data-action="clear-log"]')!);
    expect(document.querySelector('[data-empty="no-logs"]')).not.toBeNull();
  });

  it("reads the stream on the page when the stream worker cannot load", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    class BlockedWorker {
      onmessage: unknown = null;
      onerror: ((event: { message: string; preventDefault(): void }) => void) | null = null;
      constructor() {
        setTimeout(() => this.onerror?.({ message: "blocked by the policy", preventDefault() {} }), 0);
      }
      postMessage() {}
      terminate() {}
    }
    vi.stubGlobal("Worker", BlockedWorker);
    resetLogStreamWorkerForTests();
    onTestFinished(() => {
      resetLogStreamWorkerForTests();
      error.mockRestore();
    });
    streamLines = [JSON.stringify({ type: "info", payload: "read on the page" })];
    setUpWindow();
    await mountWindow();
    await waitFor(() => expect(document.querySelectorAll("[data-logrow]")).toHaveLength(1));
    expect(document.querySelector("[data-logrow]")!.textContent).toContain("read on the page");
    expect(error).toHaveBeenCalledWith(expect.stringContaining("[logs] stream worker unavailable, reading on the page: blocked by the policy"));
  });

  it("mounts only the rows in view of a long list", async () => {
    streamLines = Array.from({ length: 3000 }, (_, i) => JSON.stringify({ type: "info", payload: `line ${i}` }));
    setUpWindow();
    await mountWindow();
    await waitFor(() => expect(document.querySelector("[data-log-list]")?.getAttribute("data-count")).toBe("3000"));
    const mounted = document.querySelectorAll("[data-logrow]").length;
    expect(mounted).toBeGreaterThan(0);
    expect(mounted).toBeLessThan(100);
  });

  it("measures the rows' text while the list is empty, not in the update that brings its first lines", () => {
    const feed = new LogFeed();
    render(<LogsPanel feed={feed} filter="" autoScroll onAutoScrollChange={() => {}} active />);
    expect(document.querySelector('[data-empty="no-logs"]')).not.toBeNull();
    expect(document.querySelector("[data-log-list]")?.getAttribute("data-count")).toBe("0");
    const measuring = vi.spyOn(Element.prototype, "getBoundingClientRect");
    try {
      act(() => feed.append([entry("line 0"), entry("line 1")]));
      expect([...document.querySelectorAll("[data-logrow]")].map((row) => row.textContent)).toEqual([
        expect.stringContaining("line 0"),
        expect.stringContaining("line 1"),
      ]);
      expect(document.querySelector("[data-empty]")).toBeNull();
      expect(measuring).not.toHaveBeenCalled();
    } finally {
      measuring.mockRestore();
    }
  });

  it("reuses the row elements for new lines while following, and keeps each line's element while it stays in view", async () => {
    const feed = new LogFeed();
    const lines = (from: number, count: number) => Array.from({ length: count }, (_, i) => entry(`line ${from + i}`));
    const rowsBySeq = () => new Map([...document.querySelectorAll<HTMLElement>("[data-logrow]")].map((row) => [Number(row.dataset.seq), row]));
    const panel = (autoScroll: boolean) => <LogsPanel feed={feed} filter="" autoScroll={autoScroll} onAutoScrollChange={() => {}} active />;
    feed.append(lines(0, 200));
    const { rerender } = render(panel(true));
    await waitFor(() => expect(document.querySelectorAll("[data-logrow]").length).toBeGreaterThan(0));
    const before = [...document.querySelectorAll("[data-logrow]")];
    expect(before.at(-1)!.textContent).toContain("line 199");

    act(() => feed.append(lines(200, 200)));
    const after = [...document.querySelectorAll("[data-logrow]")];
    expect(after.at(-1)!.textContent).toContain("line 399");
    expect(after.some((row) => row.textContent!.includes("line 199"))).toBe(false);
    // The same elements, now showing the newest lines.
    expect(after.length).toBe(before.length);
    expect(new Set(after)).toEqual(new Set(before));

    // One more line while following: every line still in view keeps its
    // element, and only the new line's row is written.
    const following = rowsBySeq();
    act(() => feed.append(lines(400, 1)));
    const next = rowsBySeq();
    expect(next.get(400)!.textContent).toContain("line 400");
    expect(next.size).toBe(following.size);
    for (const [seq, row] of next) if (seq !== 400) expect(row).toBe(following.get(seq));

    // Scrolled back (not following), the list at its top: lines dropped from
    // the start of a full list take their elements with them, and the lines
    // that stay keep theirs, so a selection stays on its text.
    rerender(panel(false));
    act(() => feed.append(lines(401, MAX_LOG_ENTRIES - 401)));
    const kept = rowsBySeq();
    act(() => feed.append(lines(MAX_LOG_ENTRIES, 5)));
    const now = rowsBySeq();
    expect(Math.min(...now.keys())).toBe(5);
    for (const [seq, row] of now) {
      expect(row.textContent).toContain(`line ${seq}`);
      if (kept.has(seq)) expect(row).toBe(kept.get(seq));
    }
    expect([...now.keys()].filter((seq) => kept.has(seq)).length).toBeGreaterThan(10);
  });

  it("the auto-scroll toggle follows the user's scrolling", async () => {
    streamLines = Array.from({ length: 50 }, (_, i) => JSON.stringify({ type: "info", payload: `line ${i}` }));
    setUpWindow();
    await mountWindow();
    await waitFor(() => expect(document.querySelector("[data-log-list]")?.getAttribute("data-count")).toBe("50"));
    const list = document.querySelector<HTMLElement>("[data-log-list]")!;
    const toggle = document.querySelector<HTMLElement>('[data-action="auto-scroll"]')!;
    expect(toggle.hasAttribute("data-active")).toBe(true);
    Object.defineProperty(list, "scrollHeight", { configurable: true, value: 1000 });
    Object.defineProperty(list, "clientHeight", { configurable: true, value: 400 });
    list.scrollTop = 500;
    fireEvent.scroll(list);
    expect(toggle.hasAttribute("data-active")).toBe(false);
    list.scrollTop = 597;
    fireEvent.scroll(list);
    expect(toggle.hasAttribute("data-active")).toBe(true);
    fireEvent.click(toggle);
    expect(toggle.getAttribute("aria-pressed")).toBe("false");
  });

  it("keeps every tab mounted and switches with the arrow keys", async () => {
    setUpWindow({ kind: "idle", epoch: 1 });
    await mountWindow();
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((t) => t.textContent)).toEqual(["Logs", "Config", "Template"].map((_, i) => tabs[i].textContent));
    expect(tabs[0].hasAttribute("data-active")).toBe(true);
    fireEvent.keyDown(tabs[0], { key: "ArrowRight" });
    expect(tabs[1].getAttribute("aria-selected")).toBe("true");
    expect(document.querySelector("[data-template-editor]")).not.toBeNull();
    expect((document.getElementById("logpanel-logs") as HTMLElement).hidden).toBe(true);
  });
});

describe("log feed timing", () => {
  /**
   * Fake timers, frames included (the stream opens after the window's next
   * frame, which jsdom would otherwise draw on the real clock), and a /logs
   * reply whose body the test writes lines to.
   */
  function fakeClockAndStream() {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "performance", "requestAnimationFrame", "cancelAnimationFrame"] });
    setUpWindow();
    const encoder = new TextEncoder();
    let push!: (payload: string) => void;
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        push = (payload) => controller.enqueue(encoder.encode(`${JSON.stringify({ type: "info", payload })}\n`));
      },
    });
    return { push, streamFetch: async () => new Response(body, { status: 200 }) };
  }

  it("spaces updates in a flood by their cost, and shows lines at once when no more come", async () => {
    const { push, streamFetch } = fakeClockAndStream();
    const running = { kind: "running", epoch: 3 } as EngineState;
    const { result } = renderHook(() => useLogFeed(running, streamFetch));
    const feed = result.current;
    // Updates that took long to show: the longest spacing.
    for (let i = 0; i < 30; i++) feed.reportRender(10_000);
    expect(feed.flushInterval).toBe(LOG_FLUSH_MAX_MS);
    const shown = () => feed.ring.toArray().map((entry) => entry.payload);
    const step = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
    // The window's first frame (16 ms on the fake clock) opens the stream.
    await step(17);

    push("first");
    await step(10);
    expect(shown()).toEqual(["first"]);
    // A line on its own shows once the stream has been quiet a moment, not after the spacing.
    await step(LOG_MIN_FLUSH_MS);
    push("second");
    await step(LOG_IDLE_FLUSH_MS + 10);
    expect(shown()).toEqual(["first", "second"]);
    // Lines that keep coming wait for the spacing.
    for (let i = 0; i < 20; i++) {
      push(`flood ${i}`);
      await step(10);
    }
    expect(shown()).toHaveLength(2);
    await step(LOG_FLUSH_MAX_MS);
    expect(shown()).toHaveLength(22);
  });

  // The stream worker's reader run in the test's own thread, on the same
  // (fake) timers, with messages passed as tasks as a worker's are.
  function inProcessWorker(fetchBody: ReaderFetch) {
    return class InProcessWorker {
      onmessage: ((event: { data: FromLogReader }) => void) | null = null;
      onerror = null;
      private readonly reader = new LogStreamReader((data) => void setTimeout(() => this.onmessage?.({ data }), 0), fetchBody);
      static started = 0;
      constructor() {
        InProcessWorker.started++;
        setTimeout(() => this.onmessage?.({ data: { kind: "ready" } }), 0);
      }
      postMessage(message: ToLogReader) {
        setTimeout(() => this.reader.handle(message), 0);
      }
      terminate() {}
    };
  }

  it.each(["on the page", "in the stream worker"])(
    "lines that come at the core's steady pace show promptly, together, at most ten times a second (read %s)",
    async (where) => {
      const { push, streamFetch } = fakeClockAndStream();
      const worker = inProcessWorker(streamFetch);
      if (where === "in the stream worker") {
        vi.stubGlobal("Worker", worker);
        resetLogStreamWorkerForTests();
        onTestFinished(() => resetLogStreamWorkerForTests());
      }
      const running = { kind: "running", epoch: 3 } as EngineState;
      const { result } = renderHook(() => useLogFeed(running, where === "on the page" ? streamFetch : undefined));
      const feed = result.current;
      let updates = 0;
      feed.subscribe(() => updates++);
      const step = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
      // The window's first frame opens the stream (and starts the worker).
      await step(40);

      // A line every 40 ms for a second, the core's pace under steady use:
      // each pause is longer than the quiet time, so each line would
      // otherwise show in an update of its own; they show together, at most
      // ten times a second, and none waits much longer than the spacing.
      const pushedAt: number[] = [];
      const waits: number[] = [];
      feed.subscribe(() => {
        while (waits.length < feed.ring.length) waits.push(performance.now() - pushedAt[waits.length]);
      });
      for (let i = 0; i < 25; i++) {
        pushedAt.push(performance.now());
        push(`trickle ${i}`);
        await step(40);
      }
      await step(LOG_MIN_FLUSH_MS);
      expect(worker.started).toBe(where === "in the stream worker" ? 1 : 0);
      expect(feed.ring.length).toBe(25);
      expect(updates).toBeGreaterThanOrEqual(8);
      expect(updates).toBeLessThanOrEqual(11);
      expect(Math.max(...waits)).toBeLessThanOrEqual(LOG_MIN_FLUSH_MS + LOG_IDLE_FLUSH_MS + 10);
      // A line on its own, long after the last update, shows as soon as the stream is quiet.
      await step(200);
      push("alone");
      await step(LOG_IDLE_FLUSH_MS + 5);
      expect(feed.ring.at(feed.ring.length - 1).payload).toBe("alone");
    },
  );
});

describe("log stream opening", () => {
  const running = { kind: "running", epoch: 3 } as EngineState;
  const opened = (streamFetch: ReturnType<typeof vi.fn>) => streamFetch.mock.calls.length;
  it.each([
    // A frame comes every 16 ms; the stream opens in the task queued from it.
    { window: "that draws frames", drawsFrames: true, opensBy: 16 + 1 },
    { window: "that draws none (hidden)", drawsFrames: false, opensBy: STREAM_OPEN_FALLBACK_MS + 1 },
  ])("opens the stream only after the window's next frame, in a window $window", async ({ drawsFrames, opensBy }) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    const noFrames = drawsFrames ? null : vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 1);
    onTestFinished(() => noFrames?.mockRestore());
    setUpWindow();
    const streamFetch = vi.fn(async () => ({ ok: true, status: 200, body: new ReadableStream<Uint8Array>() }) as unknown as Response);
    renderHook(() => useLogFeed(running, streamFetch));
    await act(() => vi.advanceTimersByTimeAsync(opensBy - 2));
    expect(opened(streamFetch)).toBe(0);
    await act(() => vi.advanceTimersByTimeAsync(2));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(opened(streamFetch)).toBe(1);
  });

  it("never opens it for a window closed before its frame", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    setUpWindow();
    const streamFetch = vi.fn(async () => ({ ok: true, status: 200, body: new ReadableStream<Uint8Array>() }) as unknown as Response);
    const { unmount } = renderHook(() => useLogFeed(running, streamFetch));
    unmount();
    await act(() => vi.advanceTimersByTimeAsync(STREAM_OPEN_FALLBACK_MS * 2));
    expect(opened(streamFetch)).toBe(0);
  });
});

describe("config tab", () => {
  it("is read only while shown; an unchanged tick re-renders nothing; a change and an error show", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    setUpWindow({ kind: "idle", epoch: 1 });
    let commits = 0;
    await act(async () => {
      render(
        <Profiler id="log" onRender={() => commits++}>
          <LogWindow />
        </Profiler>,
      );
    });
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(app.bridge.calls("read_effective_config")).toHaveLength(0);
    expect(document.querySelector("[data-config-text]")).toBeNull();

    await act(async () => fireEvent.click(document.querySelector('[data-tab="config"]')!));
    expect(app.bridge.calls("read_effective_config")).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1100));
    expect(document.querySelector("[data-config-text]")!.textContent).toBe('{\n  "log": {\n    "level": "info"\n  }\n}');
    const reads = app.bridge.calls("read_effective_config").length;
    commits = 0;
    await act(() => vi.advanceTimersByTimeAsync(5000));
    expect(app.bridge.calls("read_effective_config").length).toBeGreaterThanOrEqual(reads + 4);
    expect(commits).toBe(0);

    configText = () => ({ err: "config.json: No such file or directory" });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(document.querySelector("[data-config-error]")!.textContent).toContain("config.json: No such file or directory");
    commits = 0;
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(commits).toBe(0);

    configText = () => ({ ok: '{"inbounds":[]}' });
    await act(() => vi.advanceTimersByTimeAsync(1000));
    expect(document.querySelector("[data-config-text]")!.textContent).toBe('{\n  "inbounds": []\n}');

    // Hidden again: no more reads, and the text leaves the page until shown.
    await act(async () => fireEvent.click(document.querySelector('[data-tab="logs"]')!));
    const hiddenFrom = app.bridge.calls("read_effective_config").length;
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(app.bridge.calls("read_effective_config")).toHaveLength(hiddenFrom);
    expect(document.querySelector("[data-config-text]")).toBeNull();
    await act(async () => fireEvent.click(document.querySelector('[data-tab="config"]')!));
    expect(document.querySelector("[data-config-text]")!.textContent).toBe('{\n  "inbounds": []\n}');
    expect(app.bridge.calls("read_effective_config")).toHaveLength(hiddenFrom + 1);
  });
});

describe("template editor", () => {
  async function openEditor() {
    setUpWindow({ kind: "idle", epoch: 1 });
    await mountWindow();
    fireEvent.click(document.querySelector('[data-tab="config-template"]')!);
    await act(async () => settle(20));
  }
  const pathField = () => document.querySelector<HTMLInputElement>("[data-template-path]")!;

  it("refuses an address that is not HTTPS and stores nothing", async () => {
    await openEditor();
    const writes = app.store.writes.length;
    fireEvent.change(pathField(), { target: { value: "http://example.test/t.json" } });
    fireEvent.click(document.querySelector('[data-action="sync"]')!);
    await act(async () => settle(20));
    expect(toast.promise).toHaveBeenCalled();
    const run = vi.mocked(toast.promise).mock.calls[0][0] as Promise<unknown>;
    await expect(run).rejects.toThrow("Only HTTPS URLs are supported");
    expect(app.store.writes.length).toBe(writes);
  });

  it.each([
    [404, "", "Failed to fetch: "],
    [200, '"just text"', "Invalid JSON/JSONC format"],
  ])("a reply %d %j fails with %j and leaves the cache", async (status, body, message) => {
    await openEditor();
    installFakeHttp(app.bridge, () => ({ status, body }));
    const before = app.store.data()[templateCacheKey("mixed")];
    fireEvent.change(pathField(), { target: { value: "https://templates.test/mixed.jsonc" } });
    fireEvent.click(document.querySelector('[data-action="sync"]')!);
    await act(async () => settle(40));
    const run = vi.mocked(toast.promise).mock.calls.at(-1)![0] as Promise<unknown>;
    await expect(run).rejects.toThrow(message);
    expect(app.store.data()[templateCacheKey("mixed")]).toBe(before);
  });

  it("a dropped .jsonc file is stored and switches to the local-file strip; a .txt is refused", async () => {
    await openEditor();
    const text = `// mine\n${builtinTemplate("mixed")}`;
    app.bridge.on("plugin:fs|read_text_file", () => ({ ok: text }));
    app.bridge.dispatch("varnox://drag-drop", { type: "drop", paths: ["/home/u/notes.txt"] });
    await act(async () => settle(20));
    expect(toast.error).toHaveBeenCalledWith("Only JSON/JSONC files are supported");

    app.bridge.dispatch("varnox://drag-drop", { type: "drop", paths: ["/home/u/mine.jsonc", "/home/u/other.json"] });
    await act(async () => settle(40));
    expect(toast.success).toHaveBeenCalledWith("File loaded and saved successfully");
    expect(app.store.data()[templateCacheKey("mixed")]).toBe(builtinTemplate("mixed"));
    expect(Object.entries(app.store.data()).some(([k, v]) => k.endsWith("mixed-template-path") && v === "local file")).toBe(true);
    expect(document.querySelector("[data-local-warning]")).not.toBeNull();
    expect(document.querySelector("[data-template-content]")!.textContent).toContain('"outbounds"');
  });
});
