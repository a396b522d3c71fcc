// Decoding of the core's streamed replies (/logs and /traffic): one JSON
// object per line, in body pieces that may cut a line, or even a character,
// anywhere. Partial text is kept until its line is complete, and every line
// is parsed on its own.

export class LineDecoder {
  private readonly decoder = new TextDecoder("utf-8");
  private pending = "";

  /** The lines completed by this piece (without their line feeds). */
  push(piece: Uint8Array): string[] {
    return this.split(this.pending + this.decoder.decode(piece, { stream: true }));
  }

  /** What is left when the body ends: a last line without its line feed. */
  end(): string[] {
    const rest = this.pending + this.decoder.decode();
    this.pending = "";
    return rest === "" ? [] : [rest.endsWith("\r") ? rest.slice(0, -1) : rest];
  }

  private split(text: string): string[] {
    const lines = text.split("\n");
    this.pending = lines.pop() ?? "";
    return lines.map((line) => (line.endsWith("\r") ? line.slice(0, -1) : line));
  }
}

export interface LogEntry {
  type: string;
  payload: string;
  message: string;
  timestamp: string;
}

/** Local time as HH:MM:SS (24-hour clock). */
export function timeOfDay(date: Date): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

function text(value: unknown): string {
  if (typeof value === "string") return value;
  if (value === undefined || value === null) return String(value);
  return typeof value === "object" ? JSON.stringify(value) : String(value);
}

/** A log entry from one line of /logs; null for a blank or unparsable line (the latter reported). */
export function parseLogLine(line: string, received: Date = new Date()): LogEntry | null {
  if (line.trim() === "") return null;
  let value: unknown;
  try {
    value = JSON.parse(line);
  } catch (error) {
    console.error("Failed to parse log:", error);
    return null;
  }
  if (value === null || typeof value !== "object" || Array.isArray(value)) {
    console.error("Failed to parse log:", line);
    return null;
  }
  const record = value as Record<string, unknown>;
  const type = text(record.type);
  const payload = text(record.payload);
  return { type, payload, message: `[${type}] ${payload}`, timestamp: timeOfDay(received) };
}

export interface TrafficSample {
  upload: number;
  download: number;
}

export const NO_TRAFFIC: TrafficSample = { upload: 0, download: 0 };

function rate(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** A sample from one line of /traffic; null for a blank or unparsable line (the latter reported). */
export function parseTrafficLine(line: string): TrafficSample | null {
  if (line.trim() === "") return null;
  try {
    const value = JSON.parse(line) as unknown;
    if (value === null || typeof value !== "object" || Array.isArray(value)) throw new Error(`not an object: ${line}`);
    const record = value as Record<string, unknown>;
    return { upload: rate(record.up), download: rate(record.down) };
  } catch (error) {
    console.error("Failed to parse network speed data:", error);
    return null;
  }
}

/** Bytes per second as "1.5 KB/s": one decimal, units up to GB. */
export function formatSpeed(bytesPerSecond: number): string {
  const units = ["B", "KB", "MB", "GB"];
  let value = bytesPerSecond;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value.toFixed(1)} ${units[unit]}/s`;
}

/** Appends to a list that keeps only its newest `limit` entries. */
export function appendBounded<T>(list: readonly T[], added: readonly T[], limit: number): T[] {
  if (added.length === 0) return list as T[];
  const all = list.concat(added);
  return all.length > limit ? all.slice(all.length - limit) : all;
}
