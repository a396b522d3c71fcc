import { describe, expect, it } from "vitest";
import type { LogEntry } from "../engine";
import { LineQueue, LOG_FLUSH_MS, LogFeed, LogRing, tailBody } from "./logRing";
import { entryHeight, messageWidth, mountedRange, needsMeasuring, OVERSCAN_FOLLOWING, rowHeight, RowWriter, ShownRows, type RowMetrics } from "./LogsPanel";
import { RowOffsets } from "./rowOffsets";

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

describe("shown rows", () => {
  const entry = (message: string): LogEntry => ({ type: "info", payload: message, message, timestamp: "12:00:00" });
  const keys = (rows: ShownRows) => range(0, rows.offsets.count).map((i) => rows.offsets.key(i));

  it.each<[string, string, string[], number[]]>([
    ["no filter shows all", "", ["a", "B", "c"], [1, 2, 3]],
    ["a filter keeps matches, any case", "b", ["a", "B", "abc"], [2, 3]],
    ["a filter is literal", "(", ["f(x)", "fx", "(("], [1, 3]],
    ["nothing matches", "zzz", ["a"], []],
  ])("%s, numbered after the dropped entries", (_name, filter, messages, kept) => {
    const ring = new LogRing<LogEntry>(messages.length);
    ring.append([entry("dropped"), ...messages.map(entry)]);
    const rows = new ShownRows(ring.capacity);
    rows.sync(ring, filter, 0, null);
    expect(keys(rows)).toEqual(kept);
    expect(keys(rows).map((seq) => ring.bySeq(seq).message)).toEqual(kept.map((s) => messages[s - 1]));
  });

  it("follows the ring at the cost of what changed, and starts again on a new filter or width", () => {
    const metrics: RowMetrics = { charPx: 10, linePx: 10, basePx: 5 };
    const ring = new LogRing<LogEntry>(4);
    const rows = new ShownRows(ring.capacity);
    // Messages 80 px wide: 8 columns.
    ring.append(["a", "bb", "x".repeat(9)].map(entry));
    rows.sync(ring, "", 80, metrics);
    expect(keys(rows)).toEqual([0, 1, 2]);
    expect(range(0, 3).map((i) => rows.offsets.start(i))).toEqual([0, 15, 30]);
    expect(rows.offsets.total).toBe(55);

    ring.append(["c", "d", "e"].map(entry)); // drops the first two
    rows.sync(ring, "", 80, metrics);
    expect(keys(rows)).toEqual([2, 3, 4, 5]);
    expect(range(0, 4).map((i) => rows.offsets.start(i))).toEqual([0, 25, 40, 55]);

    // A row laid out taller moves those after it, and keeps its height through a new filter.
    expect(rows.measure(3, 40)).toBe(true);
    expect(rows.measure(3, 40)).toBe(false);
    expect(rows.measure(99, 40)).toBe(false);
    expect(range(0, 4).map((i) => rows.offsets.start(i))).toEqual([0, 25, 65, 80]);
    rows.sync(ring, "c", 80, metrics);
    expect(keys(rows)).toEqual([3]);
    expect(rows.offsets.total).toBe(40);
    // A new width (30 columns) works every height out again.
    rows.sync(ring, "", 300, metrics);
    expect(rows.offsets.total).toBe(60);

    ring.clear();
    rows.sync(ring, "", 300, metrics);
    expect(rows.offsets.count).toBe(0);
    ring.append([entry("f")]);
    rows.sync(ring, "", 300, metrics);
    expect(keys(rows)).toEqual([6]);
  });
});

describe("row offsets", () => {
  it("appends and drops without moving the rest, wrapping round its slots", () => {
    const offsets = new RowOffsets(3);
    for (let key = 0; key < 7; key++) offsets.push(key, 10 + key);
    // Kept: 4, 5, 6 with heights 14, 15, 16.
    expect(range(0, 3).map((i) => offsets.key(i))).toEqual([4, 5, 6]);
    expect(range(0, 3).map((i) => [offsets.start(i), offsets.height(i)])).toEqual([[0, 14], [14, 15], [29, 16]]);
    expect(offsets.total).toBe(45);
    offsets.dropBefore(6);
    expect(offsets.count).toBe(1);
    expect([offsets.start(0), offsets.total]).toEqual([0, 16]);
    offsets.dropBefore(100);
    expect([offsets.count, offsets.total]).toEqual([0, 0]);
    expect(() => new RowOffsets(0)).toThrow(RangeError);
  });

  it.each<[number, number]>([
    [-5, 0],
    [0, 0],
    [9, 0],
    [10, 1],
    [29, 1],
    [30, 2],
    [1000, 2],
  ])("the row under %d px is %d", (offset, index) => {
    const offsets = new RowOffsets(8);
    [10, 20, 30].forEach((h, key) => offsets.push(key * 2, h));
    expect(offsets.indexAt(offset)).toBe(index);
    expect(offsets.indexOfKey(2)).toBe(1);
    expect(offsets.indexOfKey(3)).toBe(-1);
  });

  it("mounts the rows in view and a margin either side", () => {
    const offsets = new RowOffsets(1000);
    for (let key = 0; key < 1000; key++) offsets.push(key, 20);
    expect(mountedRange(offsets, 10_000, 400)).toEqual([500 - 12, 520 + 12]);
    expect(mountedRange(offsets, 0, 400)).toEqual([0, 32]);
    expect(mountedRange(offsets, 19_600, 400)).toEqual([968, 999]);
    // Following the end: a smaller margin above, nothing beyond the last row.
    expect(mountedRange(offsets, 19_600, 400, OVERSCAN_FOLLOWING)).toEqual([980 - OVERSCAN_FOLLOWING, 999]);
    expect(mountedRange(new RowOffsets(1), 0, 400)).toEqual([0, -1]);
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

  it.each<[string, string]>([
    ["info", "connection from 127.0.0.1"],
    ["info", "x".repeat(98)],
    ["info", "x".repeat(99)],
    ["warn", "a\nb\nc"],
    ["odd\ntype", "payload"],
    ["error", `${"x".repeat(211)}\n${"y".repeat(10)}`],
  ])("an entry [%j] %j is as high as its message", (type, payload) => {
    const entry: LogEntry = { type, payload, message: `[${type}] ${payload}`, timestamp: "12:00:00" };
    for (const width of [800, 300]) {
      const px = messageWidth(width, metrics);
      expect(entryHeight(entry, px, metrics)).toBe(rowHeight(entry.message, px, metrics));
    }
    expect(entryHeight(entry, 0, metrics)).toBe(19);
  });

  it("falls back to one line's height where nothing is laid out", () => {
    expect(rowHeight("x".repeat(500), messageWidth(800, null), null)).toBe(19);
    expect(rowHeight("x".repeat(500), 0, metrics)).toBe(19);
  });
});

describe("rows measured after layout", () => {
  it.each<[string, boolean]>([
    ["[info] inbound connection from 127.0.0.1:443", false],
    ["two\nlines", false],
    ["a\ttab", true],
    ["中文", true],
    ["café", true],
    ["emoji 🙂", true],
    ["", false],
  ])("%j: %s", (message, measured) => {
    expect(needsMeasuring(message)).toBe(measured);
  });
});

describe("row writer", () => {
  const entries = range(0, 6).map((i): LogEntry => {
    const message = i === 4 ? "中文 line 4" : `[info] Line ${i} <b>x</b>`;
    return { type: "info", payload: message, message, timestamp: `12:00:0${i}` };
  });
  const setUp = () => {
    const box = document.createElement("div");
    const writer = new RowWriter();
    const watched = new Set<Element>();
    const observer = { observe: (el: Element) => watched.add(el), unobserve: (el: Element) => watched.delete(el) } as unknown as ResizeObserver;
    const write = (seqs: number[], filter = "") => {
      writer.write(box, seqs.map((seq) => ({ seq, entry: entries[seq] })), filter, observer);
      return [...box.children] as HTMLElement[];
    };
    return { box, write, watched };
  };

  it("keeps each key's element, puts rows in order, drops the rest, and writes text as text", () => {
    const { box, write } = setUp();
    const first = write([0, 1, 2, 3]);
    expect(first.map((row) => row.dataset.seq)).toEqual(["0", "1", "2", "3"]);
    expect(first[1].textContent).toBe("12:00:01[info] Line 1 <b>x</b>");
    expect(box.querySelector("b")).toBeNull();
    const second = write([2, 3, 5]);
    [first[2], first[3]].forEach((row, i) => expect(second[i]).toBe(row));
    expect(first[0].isConnected).toBe(false);
    const third = write([5, 2]);
    expect(third[0]).toBe(second[2]);
    expect(third[1]).toBe(second[0]);
  });

  it("keeps the element of every line that stays, and gives the elements of lines that left to lines that came", () => {
    const { box, write } = setUp();
    const before = write([0, 1, 2, 3]);
    // One new line at the end (following the newest): the three lines that
    // stay keep their elements and text nodes; only the new line is written.
    const texts = before.map((row) => row.querySelector(".varnox-logrow-message")!.firstChild);
    const watch = new MutationObserver(() => {});
    watch.observe(box, { subtree: true, characterData: true });
    const after = write([1, 2, 3, 5]);
    expect(after.slice(0, 3)).toEqual(before.slice(1));
    after.slice(0, 3).forEach((row, i) => expect(row.querySelector(".varnox-logrow-message")!.firstChild).toBe(texts[i + 1]));
    // No text of a row in view was written again.
    expect(watch.takeRecords().filter((record) => after.slice(0, 3).some((row) => row.contains(record.target)))).toEqual([]);
    // The element of the line that left shows the new one.
    expect(after[3]).toBe(before[0]);
    expect([after[3].dataset.seq, after[3].textContent]).toEqual(["5", "12:00:05[info] Line 5 <b>x</b>"]);
    // Every line replaced (a flood): the same elements, no new ones.
    const flood = write([0, 2, 3, 4]);
    expect(new Set(flood)).toEqual(new Set(after));
    expect(flood.map((row) => row.dataset.seq)).toEqual(["0", "2", "3", "4"]);
    expect(box.children).toHaveLength(4);
  });

  it("marks the filter's matches in their own letter case and unmarks them when it is cleared", () => {
    const { box, write } = setUp();
    const [row] = write([1], "line");
    expect([...box.querySelectorAll("mark.varnox-highlight")].map((mark) => mark.textContent)).toEqual(["Line"]);
    expect(row.textContent).toBe("12:00:01[info] Line 1 <b>x</b>");
    expect(write([1], "")[0]).toBe(row);
    expect(box.querySelector("mark")).toBeNull();
    expect(row.querySelector(".varnox-logrow-message")!.childNodes).toHaveLength(1);
  });

  it("watches the rows whose text may not fill whole columns, for as long as they show it", () => {
    const { write, watched } = setUp();
    const rows = write([3, 4]);
    expect([...watched]).toEqual([rows[1]]);
    // Line 4 keeps its element (still watched); line 5 takes line 3's and is not.
    const next = write([4, 5]);
    expect(next).toEqual([rows[1], rows[0]]);
    expect([...watched]).toEqual([rows[1]]);
    write([2, 4]);
    expect([...watched]).toEqual([rows[1]]);
    write([], "");
    expect(watched.size).toBe(0);
  });

  it("starts afresh in another list, unwatching the rows of the last one", () => {
    const writer = new RowWriter();
    const watched = new Set<Element>();
    const observer = { observe: (el: Element) => watched.add(el), unobserve: (el: Element) => watched.delete(el) } as unknown as ResizeObserver;
    const [left, right] = [document.createElement("div"), document.createElement("div")];
    writer.write(left, [{ seq: 4, entry: entries[4] }], "", observer);
    expect(watched.size).toBe(1);
    writer.write(right, [{ seq: 4, entry: entries[4] }], "", observer);
    expect(right.firstElementChild).not.toBe(left.firstElementChild);
    expect([...watched]).toEqual([right.firstElementChild]);
  });
});

describe("log feed", () => {
  it("notifies on each change and spaces its updates by what showing them costs", () => {
    const feed = new LogFeed();
    let calls = 0;
    const stop = feed.subscribe(() => calls++);
    feed.append([]);
    expect([calls, feed.getVersion()]).toEqual([0, 0]);
    feed.append([{ type: "info", payload: "a", message: "[info] a", timestamp: "12:00:00" }]);
    feed.clear();
    expect([calls, feed.getVersion(), feed.ring.length]).toEqual([2, 2, 0]);
    stop();
    feed.clear();
    expect(calls).toBe(2);

    expect(feed.flushInterval).toBe(LOG_FLUSH_MS);
    feed.reportRender(4);
    expect(feed.flushInterval).toBe(LOG_FLUSH_MS);
    // A slow machine: 60 ms to show an update gives one update in 300 ms at most.
    feed.reportRender(60);
    feed.reportRender(60);
    expect(feed.flushInterval).toBeGreaterThan(150);
    for (let i = 0; i < 20; i++) feed.reportRender(60);
    expect(Math.round(feed.flushInterval)).toBe(300);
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

describe("tail body", () => {
  const encoder = new TextEncoder();
  const bodyOf = (pieces: string[]) =>
    new ReadableStream<Uint8Array>({
      start(controller) {
        for (const p of pieces) controller.enqueue(encoder.encode(p));
        controller.close();
      },
    });

  async function readAll(body: ReadableStream<Uint8Array>, timersSeen: () => number = () => 0) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    const got: [string, number][] = [];
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return got;
      got.push([decoder.decode(value), timersSeen()]);
    }
  }

  it("hands lines on whole, in order, in bounded slices, letting timers run between them", async () => {
    let ticks = 0;
    const tick = () => {
      ticks++;
      if (ticks < 1000) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    const lines = range(0, 40).map((n) => `line ${String(n).padStart(2, "0")}\n`);
    // Pieces of 13 bytes, so that lines are cut anywhere.
    const got = await readAll(tailBody(bodyOf(lines.join("").match(/.{1,13}/gs)!), 100, 24, 0), () => ticks);
    ticks = 1000;
    expect(got.map(([text]) => text).join("")).toBe(lines.join(""));
    for (const [text] of got) {
      expect(text.endsWith("\n")).toBe(true);
      expect(text.length).toBeLessThanOrEqual(24);
    }
    expect(got.at(-1)![1]).toBeGreaterThan(got[0][1]);
  });

  it("keeps only the newest lines while the reader is behind, and ends with an unfinished last line", async () => {
    const pieces = ["a1\na2\na", "3\n", "a4\na5\na6\na7\n", "a8\nend"];
    const body = tailBody(bodyOf(pieces), 3, 1 << 20, 0);
    // Every piece has arrived before the first read.
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect((await readAll(body)).map(([text]) => text).join("")).toBe("a6\na7\na8\nend");
  });

  it("passes a cancel on to the source, and a failure on to the reader", async () => {
    let cancelled: unknown = null;
    const source = new ReadableStream<Uint8Array>({ pull() {}, cancel: (reason) => void (cancelled = reason) });
    await tailBody(source, 10).cancel("closed");
    expect(cancelled).toBe("closed");
    const failing = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(encoder.encode("a\n"));
        controller.error(new Error("reset"));
      },
    });
    const reader = tailBody(failing, 10, 1024, 0).getReader();
    await new Promise((resolve) => setTimeout(resolve, 10));
    await expect(reader.read()).rejects.toThrow("reset");
  });
});
