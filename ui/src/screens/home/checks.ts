// The home screen's polled data: one data hook per key with its period
// (SWR pauses polling while the window is hidden, and never starts a check
// while the previous one of the same key is still waiting for its answer).
// Node data is keyed by the running engine's epoch, so a new core never shows
// the old one's answers, and entries of older epochs are dropped from the
// cache on each re-key: a window may live in the tray for days.
import { useEffect, useRef } from "react";
import useSWR, { useSWRConfig, type Cache } from "swr";
import { checkCaptivePortalStatus, pingGoogle } from "../../backend/commands";
import { nodeDelay, readNodeGroup } from "../../engine";

export const CAPTIVE_CHECK_MS = 5000;
export const REACHABILITY_CHECK_MS = 1000;
export const NODE_GROUP_MS = 1000;
export const NODE_DELAY_MS = 5000;
export const NODE_DELAY_DEDUPE_MS = 1000;

export const NODE_GROUP_PREFIX = "home:node-group@";
export const NODE_DELAY_PREFIX = "home:node-delay@";

export const nodeGroupKey = (epoch: number) => `${NODE_GROUP_PREFIX}${epoch}`;
export const nodeDelayKey = (epoch: number, name: string) => `${NODE_DELAY_PREFIX}${epoch}:${name}`;

/** The epoch a node-data key belongs to, or null for other keys. */
export function nodeKeyEpoch(key: string): number | null {
  for (const prefix of [NODE_GROUP_PREFIX, NODE_DELAY_PREFIX]) {
    if (!key.startsWith(prefix)) continue;
    const epoch = Number.parseInt(key.slice(prefix.length), 10);
    return Number.isFinite(epoch) ? epoch : null;
  }
  return null;
}

/** Drops every node-data entry that belongs to another epoch than `keep`. */
export function pruneNodeEntries(cache: Cache, keep: number | null): number {
  let dropped = 0;
  for (const key of [...cache.keys()]) {
    const epoch = nodeKeyEpoch(key);
    if (epoch !== null && epoch !== keep) {
      cache.delete(key);
      dropped++;
    }
  }
  return dropped;
}

/** Keeps the cache to the running epoch's node data. */
export function useNodeCachePruning(epoch: number | null): void {
  const { cache } = useSWRConfig();
  useEffect(() => {
    pruneNodeEntries(cache, epoch);
  }, [cache, epoch]);
}

/** The node group of the running core (epoch), at once and every second. */
export function useNodeGroupOf(epoch: number | null) {
  return useSWR(epoch === null ? null : nodeGroupKey(epoch), () => readNodeGroup(), {
    refreshInterval: NODE_GROUP_MS,
    revalidateOnFocus: true,
    dedupingInterval: 0,
  });
}

/** One node's latency on the running core, at once and every five seconds. */
export function useNodeDelayOf(epoch: number | null, name: string) {
  return useSWR(epoch === null || name === "" ? null : nodeDelayKey(epoch, name), () => nodeDelay(name), {
    refreshInterval: NODE_DELAY_MS,
    dedupingInterval: NODE_DELAY_DEDUPE_MS,
    revalidateOnFocus: false,
  });
}

export type CheckLook = "loading" | "normal" | "abnormal";

/** What the backend answers "is the network reachable through the core" with. */
export function reachable(answer: unknown): boolean {
  return answer === true;
}

// A failed call is an answer ("abnormal"), never a cached error: the data
// hook skips every later refresh while an error is cached, so one failed call
// would freeze an indicator, and a captive portal would never be asked about
// again. The checks keep their period whatever the last answer was.

/** The captive answer that a failed check counts as: abnormal, and no login prompt. */
export const CAPTIVE_CHECK_FAILED = -1;

/**
 * The captive-portal check every five seconds. While `suspended()` holds, a
 * check reports abnormal without asking the backend.
 */
export function useCaptiveCheck(suspended: () => boolean) {
  const suspendedRef = useRef(suspended);
  suspendedRef.current = suspended;
  return useSWR(
    "home:captive-portal",
    async () => {
      if (suspendedRef.current()) return CAPTIVE_CHECK_FAILED;
      try {
        return await checkCaptivePortalStatus();
      } catch (error) {
        console.error("Network check failed: ", error);
        return CAPTIVE_CHECK_FAILED;
      }
    },
    { refreshInterval: CAPTIVE_CHECK_MS, dedupingInterval: 0, revalidateOnFocus: false, shouldRetryOnError: false },
  );
}

/** The reachability check every second, whether or not the engine runs; a failed call reads unreachable. */
export function useReachabilityCheck() {
  return useSWR(
    "home:ping",
    () =>
      pingGoogle().then(reachable, (error: unknown) => {
        console.debug("Reachability check failed:", error);
        return false;
      }),
    { refreshInterval: REACHABILITY_CHECK_MS, dedupingInterval: 0, revalidateOnFocus: false, shouldRetryOnError: false },
  );
}
