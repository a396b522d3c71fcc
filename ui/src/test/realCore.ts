// The real sing-box core for the tests labelled "realcore": its path comes
// from VARNOX_REAL_CORE (scripts/test exports what scripts/setup built; the
// ctest entry skips before these tests run when there is none).
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function realCorePath(): string {
  const path = process.env.VARNOX_REAL_CORE;
  if (!path) throw new Error("VARNOX_REAL_CORE is not set: run these tests through ctest -L realcore (scripts/setup builds the core)");
  return path;
}

export interface CoreAnswer {
  /** The exit status; null when the core died by a signal. */
  code: number | null;
  /** Standard output and standard error together, as the core wrote them. */
  output: string;
}

/** Runs the real core with `args` (no colour codes); answers its status and output. */
export function runRealCore(args: string[], cwd?: string): CoreAnswer {
  const result = spawnSync(realCorePath(), [...args, "--disable-color"], { cwd, encoding: "utf8", timeout: 60_000 });
  if (result.error) throw result.error;
  return { code: result.status, output: `${result.stdout}${result.stderr}` };
}

/** `sing-box check` of a configuration text, written to a file of its own for the call. */
export function checkWithRealCore(configText: string): CoreAnswer {
  const dir = mkdtempSync(join(tmpdir(), "varnox-check-"));
  try {
    const file = join(dir, "config.json");
    writeFileSync(file, configText);
    return runRealCore(["check", "-c", file], dir);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

/** The core's complaints: its "FATAL"/"ERROR" lines without their time and level prefix. */
export function complaints(output: string): string[] {
  return output
    .split("\n")
    .filter((line) => /\b(FATAL|ERROR)\b/.test(line))
    .map((line) => line.replace(/^.*?\b(FATAL|ERROR)\b(\[\d+\])?\s*/, ""));
}
