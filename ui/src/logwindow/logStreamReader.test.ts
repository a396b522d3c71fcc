import { afterEach, describe, expect, it, vi } from "vitest";
import { LogStreamReader, TAKE_PIECE, type FromLogReader, type ReaderFetch } from "./logStreamReader";

const encoder = new TextEncoder();
const line = (type: string, payload: string) => `${JSON.stringify({ type, payload })}\n`;

/** A reader on a body the test writes to, and the messages it posts. */
function setUp(capacity = 100) {
  const posted: FromLogReader[] = [];
  let body!: ReadableStreamDefaultController<Uint8Array>;
  const calls: { url: string; init: RequestInit }[] = [];
  const fetchBody = vi.fn<ReaderFetch>(async (url, init) => {
    calls.push({ url, init });
    return new Response(new ReadableStream<Uint8Array>({ start: (c) => void (body = c) }), { status: 200 });
  });
  const reader = new LogStreamReader((message) => posted.push(message), fetchBody);
  reader.handle({ kind: "open", id: 7, url: "http://127.0.0.1:9191/logs", secret: "s3", capacity, quietMs: 30 });
  const flush = () => vi.advanceTimersByTimeAsync(0);
  return {
    posted,
    calls,
    send: async (bytes: Uint8Array | string) => {
      body.enqueue(typeof bytes === "string" ? encoder.encode(bytes) : bytes);
      await flush();
    },
    end: async () => {
      body.close();
      await flush();
    },
    fail: async () => {
      body.error(new TypeError("connection reset"));
      await flush();
    },
    take: () => {
      posted.length = 0;
      reader.handle({ kind: "take", id: 7 });
      return posted.filter((m) => m.kind === "entries");
    },
    close: () => reader.handle({ kind: "close", id: 7 }),
    kinds: () => posted.map((m) => m.kind),
  };
}

const payloads = (messages: FromLogReader[]) => messages.flatMap((m) => (m.kind === "entries" ? m.payloads : []));

afterEach(() => vi.useRealTimers());

describe("log stream reader", () => {
  const text = line("info", "first") + line("warn", "İstanbul ünïcode") + line("error", "third");
  const bytes = encoder.encode(text);
  it.each([1, 5, 17, 30, bytes.length - 1])("parses lines cut after every %i bytes, in order", async (size) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date", "performance"] });
    const stream = setUp();
    await vi.advanceTimersByTimeAsync(0);
    for (let at = 0; at < bytes.length; at += size) await stream.send(bytes.slice(at, at + size));
    const [entries] = stream.take();
    expect(entries).toMatchObject({ kind: "entries", id: 7, last: true, read: 3, types: ["info", "warn", "error"] });
    expect(payloads([entries])).toEqual(["first", "İstanbul ünïcode", "third"]);
  });

  it("asks with the secret and no cache; stamps each line with the second it came in; parses a last line without a feed", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date", "performance"] });
    vi.setSystemTime(new Date(2026, 11, 17, 12, 0, 0, 700));
    const stream = setUp();
    await vi.advanceTimersByTimeAsync(0);
    expect(stream.calls).toEqual([{ url: "http://127.0.0.1:9191/logs", init: expect.objectContaining({ headers: { Authorization: "Bearer s3" }, cache: "no-store" }) }]);
    expect(stream.kinds()).toEqual(["opened"]);
    await stream.send(line("info", "before the second ends"));
    vi.setSystemTime(new Date(2026, 11, 17, 12, 0, 1, 100));
    await stream.send(`${JSON.stringify({ type: "info", payload: "crlf" })}\r\n`);
    await stream.send(JSON.stringify({ type: "info", payload: "no feed at the end" }));
    await stream.end();
    const [entries] = stream.take();
    expect(entries).toMatchObject({ payloads: ["before the second ends", "crlf", "no feed at the end"], timestamps: ["12:00:00", "12:00:01", "12:00:01"] });
  });

  it.each([
    { pieces: 3, size: 9 },
    { pieces: 1, size: 27 },
  ])("keeps only the newest lines the list can hold, and counts every line that came ($pieces pieces of $size lines)", async ({ pieces, size }) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date", "performance"] });
    const stream = setUp(10);
    await vi.advanceTimersByTimeAsync(0);
    for (let piece = 0; piece < pieces; piece++) await stream.send(Array.from({ length: size }, (_, i) => line("info", `line ${piece * size + i}`)).join(""));
    const entries = stream.take();
    expect(payloads(entries)).toEqual(Array.from({ length: 10 }, (_, i) => `line ${17 + i}`));
    expect(entries.at(-1)).toMatchObject({ read: 27, last: true });
  });

  it("says once per take that entries wait, and that the stream went quiet; a large take comes in pieces", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date", "performance"] });
    const stream = setUp(5000);
    await vi.advanceTimersByTimeAsync(0);
    stream.posted.length = 0;
    await stream.send(line("info", "a"));
    await stream.send(line("info", "b"));
    expect(stream.kinds()).toEqual(["waiting"]);
    await vi.advanceTimersByTimeAsync(29);
    expect(stream.kinds()).toEqual(["waiting"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(stream.kinds()).toEqual(["waiting", "quiet"]);
    expect(payloads(stream.take())).toEqual(["a", "b"]);

    // Lines that keep coming, however slowly, put the quiet off.
    stream.posted.length = 0;
    for (const name of ["c", "d", "e"]) {
      await stream.send(line("info", name));
      await vi.advanceTimersByTimeAsync(20);
    }
    expect(stream.kinds()).toEqual(["waiting"]);
    await vi.advanceTimersByTimeAsync(9);
    expect(stream.kinds()).toEqual(["waiting"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(stream.kinds()).toEqual(["waiting", "quiet"]);
    expect(payloads(stream.take())).toEqual(["c", "d", "e"]);

    stream.posted.length = 0;
    await stream.send(Array.from({ length: 2 * TAKE_PIECE + 10 }, (_, i) => line("info", `flood ${i}`)).join(""));
    expect(stream.kinds()).toEqual(["waiting"]);
    const pieces = stream.take();
    expect(pieces.map((p) => (p.kind === "entries" ? [p.payloads.length, p.last] : null))).toEqual([
      [TAKE_PIECE, false],
      [TAKE_PIECE, false],
      [10, true],
    ]);
    expect(payloads(pieces).at(-1)).toBe(`flood ${2 * TAKE_PIECE + 9}`);
    // Nothing new: an empty last piece, and no word until lines come again.
    expect(stream.take()).toEqual([expect.objectContaining({ payloads: [], last: true })]);
  });

  it("a close brings back what was not taken, then stops the request and says no more", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date", "performance"] });
    const stream = setUp();
    await vi.advanceTimersByTimeAsync(0);
    await stream.send(line("info", "untaken"));
    stream.posted.length = 0;
    stream.close();
    expect(stream.posted).toEqual([expect.objectContaining({ kind: "entries", payloads: ["untaken"], last: true }), { kind: "closed", id: 7 }]);
    expect((stream.calls[0].init.signal as AbortSignal).aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(100);
    expect(stream.posted.map((m) => m.kind)).toEqual(["entries", "closed"]);
  });

  it.each([
    { failure: "a refused request", status: 401, stage: "open", error: "Error: HTTP 401" },
    { failure: "a read that fails midway", status: 200, stage: "read", error: "TypeError: connection reset" },
  ])("reports $failure with its stage", async ({ status, stage, error }) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date", "performance"] });
    const posted: FromLogReader[] = [];
    let body!: ReadableStreamDefaultController<Uint8Array>;
    const reader = new LogStreamReader(
      (message) => posted.push(message),
      async () => new Response(new ReadableStream<Uint8Array>({ start: (c) => void (body = c) }), { status }),
    );
    reader.handle({ kind: "open", id: 1, url: "http://127.0.0.1:9191/logs", secret: "", capacity: 10, quietMs: 30 });
    await vi.advanceTimersByTimeAsync(0);
    if (stage === "read") {
      body.error(new TypeError("connection reset"));
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(posted.at(-1)).toEqual({ kind: "end", id: 1, outcome: "failed", stage, error });
  });
});
