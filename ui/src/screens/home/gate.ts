// The latency gate and the captive-portal login prompt: small timed
// sequences whose timers belong to the component and end with it.
import { useCallback, useEffect, useRef, useState } from "react";
import { getCaptiveRedirectUrl, openBrowser, pingGoogle } from "../../backend/commands";
import { ServiceControl } from "../../engine";
import { dialog } from "../../platform";
import { translate } from "../../texts";
import { reachable } from "./checks";

export const GATE_TRIES = 10;
export const GATE_OPEN_DELAY_MS = 500;
export const GATE_RETRY_MS = 1000;
export const CAPTIVE_RESUME_MS = 15_000;

/** setTimeout whose pending timers are all cleared when the component goes away. */
export function useOwnedTimers() {
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const owned = timers.current;
    return () => {
      for (const timer of owned) clearTimeout(timer);
      owned.clear();
    };
  }, []);
  return useCallback((ms: number, action: () => void) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      action();
    }, ms);
    timers.current.add(timer);
    return () => {
      clearTimeout(timer);
      timers.current.delete(timer);
    };
  }, []);
}

/**
 * Closed each time the node list is first shown on a running core (`round`
 * names that showing); opens 500 ms after the network answers through the
 * core, trying up to ten times a second apart.
 */
export function useLatencyGate(round: string | null): boolean {
  const [open, setOpen] = useState<{ round: string | null; open: boolean }>({ round: null, open: false });
  useEffect(() => {
    if (round === null) return;
    let alive = true;
    let pending: ReturnType<typeof setTimeout> | null = null;
    const wait = (ms: number) => new Promise<void>((resolve) => (pending = setTimeout(resolve, ms)));
    void (async () => {
      for (let attempt = 0; attempt < GATE_TRIES && alive; attempt++) {
        let ok = false;
        try {
          ok = reachable(await pingGoogle());
        } catch {
          ok = false;
        }
        if (!alive) return;
        if (ok) {
          await wait(GATE_OPEN_DELAY_MS);
          if (alive) setOpen({ round, open: true });
          return;
        }
        await wait(GATE_RETRY_MS);
      }
    })();
    return () => {
      alive = false;
      if (pending !== null) clearTimeout(pending);
    };
  }, [round]);
  return round !== null && open.round === round && open.open;
}

/**
 * The login prompt of a captive portal. While it is open, and for 15 s after
 * it (and its steps) ended, the captive check is suspended; the resumption is
 * scheduled in every case, also when stopping or opening the browser failed.
 */
export function useCaptivePrompt() {
  const suspended = useRef(false);
  const later = useOwnedTimers();
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const prompt = useCallback(async () => {
    if (suspended.current) return;
    suspended.current = true;
    try {
      const confirmed = await dialog.confirm(translate("network_need_login"), {
        title: translate("network_need_login_title"),
        kind: "warning",
      });
      if (confirmed && alive.current) {
        try {
          await ServiceControl.stop();
          const url = await getCaptiveRedirectUrl();
          await openBrowser(url);
        } catch (error) {
          console.error("Network check failed: ", error);
        }
      }
    } catch (error) {
      console.error("Network check failed: ", error);
    } finally {
      if (alive.current) later(CAPTIVE_RESUME_MS, () => (suspended.current = false));
    }
  }, [later]);

  return { prompt, isSuspended: useCallback(() => suspended.current, []) };
}
