import { describe, expect, it, vi } from "vitest";
import { formatSpeed, LineDecoder, parseLogLine, parseTrafficLine, TailLines, timeOfDay } from "./streamDecoding";

const bytes = (text: string) => new TextEncoder().encode(text);

function decodeAll(pieces: Uint8Array[]): string[] {
  const decoder = new LineDecoder();
  const lines: string[] = [];
  for (const piece of pieces) lines.push(...decoder.push(piece));
  lines.push(...decoder.end());
  return lines;
}

describe("LineDecoder", () => {
  const zhong = bytes("中"); // three bytes
  it.each<[string, Uint8Array[], string[]]>([
    ["a line split midway is joined", [bytes('{"type":"info","pay'), bytes('load":"a"}\n')], ['{"type":"info","payload":"a"}']],
    [
      "a character split across pieces survives",
      [bytes('{"payload":"'), zhong.slice(0, 1), zhong.slice(1, 2), new Uint8Array([...zhong.slice(2), ...bytes('"}\n')])],
      ['{"payload":"中"}'],
    ],
    ["two lines in one piece are both kept", [bytes('{"a":1}\n{"a":2}\n')], ['{"a":1}', '{"a":2}']],
    ["a last line without a line feed is kept at the end", [bytes('{"a":1}\n{"a":'), bytes("2}")], ['{"a":1}', '{"a":2}']],
    ["carriage returns are dropped", [bytes('{"a":1}\r\n')], ['{"a":1}']],
    ["blank lines pass through to the parser", [bytes("\n  \n")], ["", "  "]],
  ])("%s", (_name, pieces, lines) => {
    expect(decodeAll(pieces)).toEqual(lines);
  });

  it("holds back an incomplete line until its line feed arrives", () => {
    const decoder = new LineDecoder();
    expect(decoder.push(bytes('{"a":'))).toEqual([]);
    expect(decoder.push(bytes("1}\n{"))).toEqual(['{"a":1}']);
  });
});

describe("TailLines", () => {
  const text = (piece: Uint8Array) => new TextDecoder().decode(piece);
  function drain(queue: TailLines, maxBytes: number): string[] {
    const out: string[] = [];
    for (let piece = queue.take(maxBytes); piece; piece = queue.take(maxBytes)) out.push(text(piece));
    return out;
  }
  const zhong = bytes("中");

  it.each<[string, number, Uint8Array[], string, string, number]>([
    // name, capacity, pieces, whole lines kept, unfinished rest, line feeds pushed (kept or not)
    ["lines cut anywhere are joined whole", 10, [bytes("a1\na"), bytes("2"), bytes("\na3\nx")], "a1\na2\na3\n", "x", 3],
    ["a character cut across pieces survives", 10, [bytes("p"), zhong.slice(0, 2), new Uint8Array([...zhong.slice(2), 10])], "p中\n", "", 1],
    ["past the capacity the oldest lines go", 2, [bytes("a\nb\n"), bytes("c\n")], "b\nc\n", "", 3],
    ["one piece past the capacity keeps its tail only", 2, [bytes("old\nun"), bytes("finished\na\nb\nc\nd")], "b\nc\n", "d", 5],
    ["exactly the capacity in one piece keeps the unfinished line before it", 2, [bytes("x"), bytes("y\nz\n")], "xy\nz\n", "", 2],
    ["a piece without a line feed waits", 2, [bytes("abc"), bytes("def")], "", "abcdef", 0],
    ["blank lines are lines", 2, [bytes("a\n\n\n")], "\n\n", "", 3],
  ])("%s", (_name, capacity, pieces, kept, rest, feeds) => {
    const queue = new TailLines(capacity);
    expect(pieces.reduce((sum, piece) => sum + queue.push(piece), 0)).toBe(feeds);
    expect(queue.lines).toBe(kept.split("\n").length - 1);
    expect(drain(queue, 1 << 20).join("")).toBe(kept);
    expect(queue.lines).toBe(0);
    expect(text(queue.rest())).toBe(rest);
  });

  it("hands out whole lines of at most the bytes asked, or one longer line alone", () => {
    const queue = new TailLines(100);
    queue.push(bytes("aa\nbb\ncccccccc\ndd\ne"));
    expect(drain(queue, 7)).toEqual(["aa\nbb\n", "cccccccc\n", "dd\n"]);
    expect(() => new TailLines(0)).toThrow(RangeError);
  });

  it("a read of 100,000 lines keeps the newest 10,000", () => {
    const queue = new TailLines(10_000);
    queue.push(bytes(Array.from({ length: 100_000 }, (_, i) => `${i}\n`).join("")));
    const lines = drain(queue, 64 * 1024).join("").split("\n");
    expect(lines).toHaveLength(10_001);
    expect([lines[0], lines[9_999]]).toEqual(["90000", "99999"]);
  });
});

describe("parseLogLine", () => {
  const at = new Date(2026, 0, 2, 9, 5, 7);
  it.each<[string, string, object | null, boolean]>([
    ["a warning", '{"type":"warning","payload":"x"}', { type: "warning", payload: "x", message: "[warning] x", timestamp: "09:05:07" }, false],
    ["Chinese text", '{"type":"info","payload":"连接中"}', { type: "info", payload: "连接中", message: "[info] 连接中", timestamp: "09:05:07" }, false],
    ["a blank line is skipped silently", "   ", null, false],
    ["an empty line is skipped silently", "", null, false],
    ["invalid JSON is reported and dropped", '{"type":', null, true],
    ["a JSON value that is not an object is reported", "42", null, true],
  ])("%s", (_name, line, entry, reported) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(parseLogLine(line, at)).toEqual(entry);
    expect(error.mock.calls.length > 0).toBe(reported);
    if (reported) expect(error.mock.calls[0][0]).toBe("Failed to parse log:");
  });

  it("stamps with the local time of day on a 24-hour clock", () => {
    expect(timeOfDay(new Date(2026, 5, 1, 23, 0, 9))).toBe("23:00:09");
  });
});

describe("parseTrafficLine", () => {
  it.each<[string, object | null]>([
    ['{"up":1536,"down":0}', { upload: 1536, download: 0 }],
    ['{"down":10}', { upload: 0, download: 10 }],
    ['{"up":"5","down":null}', { upload: 0, download: 0 }],
    ["", null],
    ["nope", null],
  ])("%j", (line, sample) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    expect(parseTrafficLine(line)).toEqual(sample);
    if (line === "nope") expect(error.mock.calls[0][0]).toBe("Failed to parse network speed data:");
  });
});

describe("formatSpeed", () => {
  it.each([
    [0, "0.0 B/s"],
    [1023, "1023.0 B/s"],
    [1024, "1.0 KB/s"],
    [1536, "1.5 KB/s"],
    [1048576, "1.0 MB/s"],
    [1.5 * 1024 ** 3, "1.5 GB/s"],
    [2 * 1024 ** 4, "2048.0 GB/s"],
  ])("%d -> %s", (value, text) => {
    expect(formatSpeed(value)).toBe(text);
  });
});
