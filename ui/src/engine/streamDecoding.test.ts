import { describe, expect, it, vi } from "vitest";
import { appendBounded, formatSpeed, LineDecoder, parseLogLine, parseTrafficLine, timeOfDay } from "./streamDecoding";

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

describe("appendBounded", () => {
  it("keeps only the newest entries", () => {
    expect(appendBounded([1, 2, 3], [4, 5], 4)).toEqual([2, 3, 4, 5]);
    expect(appendBounded([1], [2], 4)).toEqual([1, 2]);
    const list = [1];
    expect(appendBounded(list, [], 4)).toBe(list);
  });
});
