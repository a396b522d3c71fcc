// The control API as the screens use it: polled reads through one SWR hook
// per key (paused while the window is hidden or offline, SWR's defaults), and
// the traffic stream, open while the engine runs and reopened on each newer
// running state (a new core process, or a window opened before the core ran).
// The log stream is the log window's own (logwindow/logRing).
import { useEffect, useState } from "react";
import useSWR from "swr";
import { nodeDelay, readLineStream, readNodeGroup, TRAFFIC_STREAM_MESSAGES, type StreamFetch } from "./clashApi";
import { runningEpochOf, type EngineState } from "./engineState";
import { NO_TRAFFIC, parseTrafficLine, type TrafficSample } from "./streamDecoding";

export const NODE_GROUP_REFRESH_MS = 1000;
export const NODE_DELAY_REFRESH_MS = 5000;
export const NODE_DELAY_DEDUPE_MS = 1000;
/** A log window may stay open for days: the list keeps the newest entries only. */
export const MAX_LOG_ENTRIES = 10_000;

/** The node group while `active` (the engine runs), every second and on focus. */
export function useNodeGroup(active: boolean) {
  return useSWR(active ? "clash-api:node-group" : null, readNodeGroup, {
    refreshInterval: NODE_GROUP_REFRESH_MS,
    revalidateOnFocus: true,
  });
}

/** One node's latency every five seconds; reads of the same node within a second share one answer. */
export function useNodeDelay(name: string, active: boolean) {
  return useSWR(active && name !== "" ? ["clash-api:node-delay", name] : null, ([, node]: [string, string]) => nodeDelay(node), {
    refreshInterval: NODE_DELAY_REFRESH_MS,
    dedupingInterval: NODE_DELAY_DEDUPE_MS,
    revalidateOnFocus: false,
  });
}

/** Whether the page is shown: false while its window is hidden (closed to the tray) or minimised. */
export function usePageVisible(): boolean {
  const [visible, setVisible] = useState(() => document.visibilityState !== "hidden");
  useEffect(() => {
    const update = () => setVisible(document.visibilityState !== "hidden");
    document.addEventListener("visibilitychange", update);
    update();
    return () => document.removeEventListener("visibilitychange", update);
  }, []);
  return visible;
}

/**
 * The latest traffic sample while `enabled`, the engine runs and the page is
 * shown; zeros otherwise. A hidden window shows no speed, so its stream is
 * closed rather than rendered every second for nobody, and opened again when
 * the window shows.
 */
export function useTrafficStream(engineState: EngineState, enabled = true, streamFetch?: StreamFetch): TrafficSample {
  const [sample, setSample] = useState<TrafficSample>(NO_TRAFFIC);
  const visible = usePageVisible();
  const epoch = enabled && visible ? runningEpochOf(engineState) : null;
  useEffect(() => {
    if (epoch === null) return;
    const controller = new AbortController();
    const onLines = (lines: string[]) => {
      let latest: TrafficSample | null = null;
      for (const line of lines) latest = parseTrafficLine(line) ?? latest;
      if (latest) setSample(latest);
    };
    void readLineStream("/traffic", onLines, controller.signal, TRAFFIC_STREAM_MESSAGES, streamFetch);
    return () => {
      controller.abort();
      setSample(NO_TRAFFIC);
    };
  }, [epoch, streamFetch]);
  return sample;
}
