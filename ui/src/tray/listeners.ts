// The main window's listeners of backend events: "status-changed" (a core
// that ended; code 1 shows the core's last output, every event rebuilds the
// tray menu) and the `backend-log` relay written to the webview console.
import { readLogs } from "../backend/commands";
import { noteFailedStart } from "../data/nodeMeasure";
import { showErrorDialog } from "../engine/serviceControl";
import { listen, type UnlistenFn } from "../platform";
import { translate } from "../texts";

export const STATUS_CHANGED_EVENT = "status-changed";
export const BACKEND_LOG_EVENT = "backend-log";

/**
 * The failure dialog's text: the notice, the cause in plain words beneath it
 * when one is known (a text key), then each non-blank buffer after a blank line.
 */
export function failureText(stdoutLines: string, errorLines: string, cause: string | null = null): string {
  let text = translate("connect_failed_retry");
  if (cause !== null) text += `\n${translate(cause)}`;
  for (const part of [stdoutLines, errorLines]) if (part.trim() !== "") text += `\n\n${part}`;
  return text;
}

function exitCode(payload: unknown): unknown {
  return payload !== null && typeof payload === "object" && !Array.isArray(payload) ? (payload as Record<string, unknown>).code : undefined;
}

/**
 * Reads both core-output buffers at once. A buffer that cannot be read counts
 * as empty: the user still learns that the core failed, with whatever output
 * could be read, rather than seeing nothing at all.
 */
async function readBothBuffers(): Promise<[string, string]> {
  const results = await Promise.allSettled([readLogs(false), readLogs(true)]);
  return results.map((result) => {
    if (result.status === "fulfilled") return typeof result.value === "string" ? result.value : "";
    console.error("Failed to read core logs:", result.reason);
    return "";
  }) as [string, string];
}

/** Handles one "status-changed" event; resolves when its dialog (if any) was closed and the menu rebuilt. */
export async function onStatusChanged(payload: unknown, rebuild: () => Promise<void>): Promise<void> {
  if (payload !== null && payload !== undefined) console.log("status-changed:", payload);
  if (exitCode(payload) === 1) {
    const [stdoutLines, errorLines] = await readBothBuffers();
    const cause = noteFailedStart(`${stdoutLines}\n${errorLines}`);
    await showErrorDialog(failureText(stdoutLines, errorLines, cause));
  }
  await rebuild();
}

/** Writes one relayed backend message to the console: level 1 as an error, anything else as a log line. */
export function onBackendLog(payload: unknown): void {
  if (payload === null || payload === undefined) return;
  const [level, message] = Array.isArray(payload) ? payload : [0, payload];
  if (level === 1) console.error(message);
  else console.log(message);
}

export async function listenBackendEvents(rebuild: () => Promise<void>): Promise<UnlistenFn> {
  const removers: UnlistenFn[] = [];
  try {
    removers.push(await listen<unknown>(STATUS_CHANGED_EVENT, (m) => void onStatusChanged(m.payload, rebuild)));
  } catch (error) {
    console.error("Failed to listen to status-changed:", error);
  }
  try {
    removers.push(await listen<unknown>(BACKEND_LOG_EVENT, (m) => onBackendLog(m.payload)));
  } catch (error) {
    console.error("Failed to listen to backend-log:", error);
  }
  return () => removers.forEach((remove) => remove());
}
