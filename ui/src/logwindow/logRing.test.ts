import { describe, expect, it } from "vitest";
import type { LogEntry } from "../engine";
import { LineQueue, LogRing, pacedBody } from "./logRing";
import { messageWidth, rowHeight, shownLog, type RowMetrics } from "./LogsPanel";

const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => from + i);

describe("log ring", () => {
  it.each<[string, number, number[][], number[], number]>([
    // name, capacity, appended batches, kept (oldest first), first sequence number
    ["nothing appended", 3, [], [], 0],
    ["an empty batch", 3, [[]], [], 0],
    ["fewer than the slots", 4, [[1, 2], [3]], [1, 2, 3], 0],
    ["exactly the slots", 3, [[1, 2, 3]], [1, 2, 3], 0],
    ["one past the slots drops the oldest", 3, [[1, 2, 3], [4]], [2, 3, 4], 1],
    ["wrapping round several times", 3, [[1, 2], [3, 4], [5, 6, 7], [8]], [6, 7, 8], 5],
    ["a batch larger than the slots keeps its newest", 3, [[1], range(2, 10)], [7, 8, 9], 6],
    ["a batch of exactly the slots after a wrap", 3, [[1, 2, 3, 4], [5, 6, 7]], [5, 6, 7], 4],
    ["a single slot", 1, [[1, 2], [3]], [3], 2],
  ])("%s", (_name, capacity, batches, kept, firstSeq) => {
    const ring = new LogRing<number>(capacity);
    for (const batch of batches) ring.append(batch);
    expect(ring.toArray()).toEqual(kept);
    expect(ring.length).toBe(kept.length);
    expect(ring.firstSeq).toBe(firstSeq);
  });

  it("keeps numbering after a clear and refuses places it does not hold", () => {
    const ring = new LogRing<string>(2);
    ring.append(["a", "b", "c"]);
    ring.clear();
    expect(ring.length).toBe(0);
    expect(ring.firstSeq).toBe(3);
    expect(() => ring.at(0)).toThrow(RangeError);
    ring.append(["d"]);
    expect(ring.at(0)).toBe("d");
    expect(ring.firstSeq).toBe(3);
    expect(() => ring.at(1)).toThrow(RangeError);
    expect(() => ring.at(-1)).toThrow(RangeError);
    expect(() => new LogRing(0)).toThrow(RangeError);
  });

  it("an append costs what it adds: the slots stay the same array", () => {
    const ring = new LogRing<number>(10_000);
    ring.append(range(0, 10_000));
    const slots = (ring as unknown as { slots: unknown[] }).slots;
    ring.append([10_000]);
    expect((ring as unknown as { slots: unknown[] }).slots).toBe(slots);
    expect(ring.at(9_999)).toBe(10_000);
    expect(ring.at(0)).toBe(1);
  });
});

describe("shown log", () => {
  const entry = (message: string): LogEntry => ({ type: "info", payload: message, message, timestamp: "12:00:00" });

  it.each<[string, string, string[], number[]]>([
    ["no filter shows all", "", ["a", "B", "c"], [1, 2, 3]],
    ["a filter keeps matches, any case", "b", ["a", "B", "abc"], [2, 3]],
    ["a filter is literal", "(", ["f(x)", "fx", "(("], [1, 3]],
    ["nothing matches", "zzz", ["a"], []],
  ])("%s, numbered after the dropped entries", (_name, filter, messages, keptSeqOffsets) => {
    const ring = new LogRing<LogEntry>(messages.length);
    ring.append([entry("dropped"), ...messages.map(entry)]);
    const shown = shownLog(ring, filter);
    expect(shown.count).toBe(keptSeqOffsets.length);
    expect(range(0, shown.count).map((i) => shown.seq(i))).toEqual(keptSeqOffsets);
    expect(range(0, shown.count).map((i) => shown.entry(i).message)).toEqual(keptSeqOffsets.map((s) => messages[s - 1]));
  });
});

describe("row height", () => {
  const metrics: RowMetrics = { charPx: 6.6, linePx: 17, basePx: 2 };
  // A list 800 px wide leaves 800 - 24 - 72 - 8 = 696 px, 105 columns, to the message.
  it.each<[string, string, number]>([
    ["an empty message takes a line", "", 19],
    ["a short line", "connection from 127.0.0.1", 19],
    ["exactly the columns", "x".repeat(105), 19],
    ["one past the columns wraps", "x".repeat(106), 36],
    ["its own line breaks count", "a\nb\nc", 53],
    ["an empty line between", "a\n\nb", 53],
    ["long lines wrap each", `${"x".repeat(211)}\n${"y".repeat(10)}`, 70],
  ])("%s", (_name, message, px) => {
    expect(rowHeight(message, messageWidth(800, metrics), metrics)).toBe(px);
  });

  it("falls back to one line's height where nothing is laid out", () => {
    expect(rowHeight("x".repeat(500), messageWidth(800, null), null)).toBe(19);
    expect(rowHeight("x".repeat(500), 0, metrics)).toBe(19);
  });
});

describe("line queue", () => {
  const line = (n: number) => JSON.stringify({ type: "info", payload: `line ${n}` });
  const lines = (from: number, to: number) => range(from, to).map(line);
  const at = (s: number) => new Date(2026, 0, 1, 12, 0, s);

  it.each<[string, number, string[][], number[]]>([
    // name, capacity, pieces read, payload numbers parsed (oldest first)
    ["everything when it fits", 5, [lines(0, 2), lines(2, 5)], [0, 1, 2, 3, 4]],
    ["only the newest lines past the capacity, unparsed ones dropped", 3, [lines(0, 2), lines(2, 6)], [3, 4, 5]],
    ["a piece larger than the capacity alone", 2, [lines(0, 1), lines(1, 100)], [98, 99]],
    ["blank and broken lines give no entry", 5, [["", line(1), "{not json", line(2)]], [1, 2]],
  ])("%s", (_name, capacity, pieces, parsed) => {
    const queue = new LineQueue(capacity);
    pieces.forEach((piece, i) => queue.push(piece, at(i)));
    const out: LogEntry[] = [];
    queue.parseInto(out);
    expect(out.map((e) => e.payload)).toEqual(parsed.map((n) => `line ${n}`));
    expect(queue.length).toBe(0);
  });

  it("stamps each line with the time its piece was read, and stops a slice when told", () => {
    const queue = new LineQueue(10_000);
    queue.push(lines(0, 100), at(1));
    queue.push(lines(100, 300), at(2));
    const out: LogEntry[] = [];
    let checks = 0;
    queue.parseInto(out, () => ++checks === 2);
    expect(out).toHaveLength(128);
    expect(queue.length).toBe(300 - 128);
    queue.parseInto(out);
    expect(out.map((e) => e.payload)).toEqual(range(0, 300).map((n) => `line ${n}`));
    expect(out[99].timestamp).toBe("12:00:01");
    expect(out[100].timestamp).toBe("12:00:02");
  });
});

describe("paced body", () => {
  const bodyOf = (pieces: number[]) =>
    new ReadableStream<Uint8Array>({
      start(controller) {
        for (const p of pieces) controller.enqueue(new Uint8Array([p]));
        controller.close();
      },
    });

  async function readAll(body: ReadableStream<Uint8Array>, timersSeen: () => number) {
    const reader = body.getReader();
    const got: [number, number][] = [];
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return got;
      got.push([value[0], timersSeen()]);
    }
  }

  it("hands every piece over in order, letting timers run between slices", async () => {
    let ticks = 0;
    const tick = () => {
      ticks++;
      if (ticks < 1000) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    // Already-queued pieces alone all arrive before any timer runs...
    const unpaced = await readAll(bodyOf(range(0, 20)), () => ticks);
    expect(unpaced.every(([, t]) => t === unpaced[0][1])).toBe(true);
    // ...paced, timers run between them.
    const got = await readAll(pacedBody(bodyOf(range(0, 20)), 0), () => ticks);
    ticks = 1000;
    expect(got.map(([p]) => p)).toEqual(range(0, 20));
    expect(got.at(-1)![1]).toBeGreaterThan(got[0][1]);
  });

  it("passes a cancel on to the source", async () => {
    let cancelled: unknown = null;
    const source = new ReadableStream<Uint8Array>({ pull() {}, cancel: (reason) => void (cancelled = reason) });
    await pacedBody(source).cancel("closed");
    expect(cancelled).toBe("closed");
  });
});
