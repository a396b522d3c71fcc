// The update context of the main window. Its shape is what the home
// screen's update button, the settings screen's update row and the
// developer options read through `useUpdate`.
//
// The provider decides when to ask the updater service for a newer version
// (per update stage), downloads an offered package at once, pauses checks
// for an hour after a signature failure on the stable channel (also across
// restarts), and installs on request.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { buildUserAgent } from "../data/subscriptions";
import { ServiceControl } from "../engine";
import { errorText, process, updater } from "../platform";
import {
  getLastSignatureFailureTime,
  getLastUpdateCheckTime,
  getStoredStageVersion,
  setLastSignatureFailureTime,
  setLastUpdateCheckTime,
  setUpdateSuppressArgvDeeplinkAt,
} from "../settings";

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export interface UpdateContextValue {
  updateInfo: UpdateInfo | null;
  downloadComplete: boolean;
  downloading: boolean;
  /** 0 to 100. */
  downloadProgress: number;
  /** Milliseconds since the Unix epoch of the last check attempt. */
  lastCheckTime: number | null;
  /** Checks are paused until then (ms since the epoch); 0 for none. */
  signatureThrottleUntil: number;
  checkAndDownloadUpdate: () => Promise<UpdateInfo | null>;
  /** As checkAndDownloadUpdate, but tells a failed check from one that found nothing. */
  checkForUpdate: () => Promise<CheckOutcome>;
  triggerImmediateCheck: () => Promise<void>;
}

/**
 * What a check answered: the offered update (downloaded), or none; `failure`
 * holds the reason when the check or the download failed, so that a server
 * that cannot be reached is never taken for "no newer version".
 */
export interface CheckOutcome {
  update: UpdateInfo | null;
  failure: string | null;
}

export const UpdateContext = createContext<UpdateContextValue | null>(null);

export function useUpdate(): UpdateContextValue {
  const value = useContext(UpdateContext);
  if (!value) throw new Error("useUpdate must be used within an UpdateProvider");
  return value;
}

export const UPDATE_LOOP_MS = 60_000;
export const SIGNATURE_PAUSE_MS = 3_600_000;
export const CHECK_TIMEOUT_MS = 5000;
export const INSTALL_PAUSE_MS = 2000;

const DEV_INTERVAL_MS = 900_000;
const BETA_INTERVAL_MS = 3_600_000;
const STABLE_INTERVAL_MS = 604_800_000;

/** How long a check stays fresh on an update stage (unknown stages check weekly). */
export function checkIntervalFor(stage: string | undefined): number {
  if (stage === "dev") return DEV_INTERVAL_MS;
  if (stage === "beta") return BETA_INTERVAL_MS;
  return STABLE_INTERVAL_MS;
}

/** The "stage" header: the stored stage, "latest" when none or when it is "stable". */
export function stageHeaderFor(stored: string | undefined): string {
  const stage = stored ?? "latest";
  return stage === "stable" ? "latest" : stage;
}

export function isSignatureFailure(error: unknown): boolean {
  return errorText(error).toLowerCase().includes("signature verification failed");
}

/** An offered update as the updater service hands it out: it can install itself and be released. */
interface InstallableUpdate extends UpdateInfo {
  install(): Promise<void>;
  close?(): Promise<void>;
}

function isInstallable(update: UpdateInfo): update is InstallableUpdate {
  return typeof (update as Partial<InstallableUpdate>).install === "function";
}

function release(update: UpdateInfo | null): void {
  if (update && isInstallable(update) && update.close) {
    update.close().catch((error: unknown) => console.warn("Failed to release the replaced update:", error));
  }
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Stops the engine, leaves the post-update marker, installs the package and
 * restarts the application. Failures are the caller's to report.
 */
export async function installUpdate(update: UpdateInfo): Promise<void> {
  if (!isInstallable(update)) throw new Error("the offered update cannot be installed");
  await ServiceControl.stop();
  await sleep(INSTALL_PAUSE_MS);
  await setUpdateSuppressArgvDeeplinkAt(Date.now());
  await update.install();
  await process.relaunch();
}

export function UpdateProvider({ children }: { children: ReactNode }) {
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [downloadComplete, setDownloadComplete] = useState(false);
  const [downloading, setDownloading] = useState(false);
  const [downloadProgress, setDownloadProgress] = useState(0);
  const [lastCheckTime, setLastCheckTimeState] = useState<number | null>(null);
  const [signatureThrottleUntil, setSignatureThrottleUntil] = useState(0);

  // The loop and the buttons read these synchronously, so a press during a
  // running check or download answers at once without a second request.
  const checking = useRef(false);
  const downloadingRef = useRef(false);
  const completeRef = useRef(false);
  const infoRef = useRef<UpdateInfo | null>(null);
  const throttleRef = useRef(0);
  const mounted = useRef(true);

  const setInfo = useCallback((next: UpdateInfo | null) => {
    if (infoRef.current !== next) release(infoRef.current);
    infoRef.current = next;
    if (mounted.current) setUpdateInfo(next);
  }, []);
  const setDownloadingFlag = useCallback((on: boolean) => {
    downloadingRef.current = on;
    if (mounted.current) setDownloading(on);
  }, []);
  const setComplete = useCallback((on: boolean) => {
    completeRef.current = on;
    if (mounted.current) setDownloadComplete(on);
  }, []);
  const setThrottle = useCallback((until: number) => {
    throttleRef.current = until;
    if (mounted.current) setSignatureThrottleUntil(until);
  }, []);

  const checkForUpdate = useCallback(async (): Promise<CheckOutcome> => {
    const answer = (update: UpdateInfo | null, failure: string | null = null): CheckOutcome => ({ update, failure });
    if (checking.current) {
      console.log("Already checking for updates...");
      return answer(infoRef.current);
    }
    if (completeRef.current) {
      console.log("Update already downloaded");
      return answer(infoRef.current);
    }
    if (downloadingRef.current) {
      console.log("Update is downloading...");
      return answer(infoRef.current);
    }
    if (throttleRef.current > Date.now()) {
      console.log("Update check throttled after signature failure");
      return answer(null);
    }
    checking.current = true;
    console.log("Checking for updates...");
    try {
      const stored = await getStoredStageVersion();
      const update = await updater.check({
        timeout: CHECK_TIMEOUT_MS,
        headers: {
          Accept: "application/json",
          stage: stageHeaderFor(stored),
          "User-Agent": await buildUserAgent(),
        },
      });
      if (!update) return answer(null);
      setInfo(update);
      setDownloadingFlag(true);
      if (mounted.current) setDownloadProgress(0);
      let total = 0;
      let received = 0;
      try {
        await update.download((event) => {
          if (event.event === "Started") {
            total = event.data.contentLength ?? 0;
          } else if (event.event === "Progress") {
            received += event.data.chunkLength;
            if (total > 0 && mounted.current) setDownloadProgress(Math.round((received / total) * 100));
          }
        });
      } catch (error) {
        console.error("Download error:", error);
        throw error;
      } finally {
        setDownloadingFlag(false);
      }
      setComplete(true);
      return answer(update);
    } catch (error) {
      console.error("Error during update:", error);
      setDownloadingFlag(false);
      if (isSignatureFailure(error) && ((await getStoredStageVersion().catch(() => undefined)) ?? "stable") === "stable") {
        const now = Date.now();
        await setLastSignatureFailureTime(now).catch((e: unknown) => console.warn("Failed to store the signature failure time:", e));
        setThrottle(now + SIGNATURE_PAUSE_MS);
      }
      return answer(null, errorText(error));
    } finally {
      checking.current = false;
      const now = Date.now();
      if (mounted.current) setLastCheckTimeState(now);
      await setLastUpdateCheckTime(now).catch((error: unknown) => console.warn("Failed to store the update check time:", error));
    }
  }, [setComplete, setDownloadingFlag, setInfo, setThrottle]);

  const checkAndDownloadUpdate = useCallback(async () => (await checkForUpdate()).update, [checkForUpdate]);

  const checkRef = useRef(checkAndDownloadUpdate);
  checkRef.current = checkAndDownloadUpdate;

  const triggerImmediateCheck = useCallback(async () => {
    // A check or download in flight finishes into this very state; resetting
    // it now would lose that update and leave nothing to show or retry.
    if (checking.current || downloadingRef.current) return;
    const last = await getLastUpdateCheckTime();
    const interval = checkIntervalFor(await getStoredStageVersion());
    if (Date.now() - last < interval) return;
    if (checking.current || downloadingRef.current) return;
    setComplete(false);
    setDownloadingFlag(false);
    setInfo(null);
    if (mounted.current) setDownloadProgress(0);
    await checkRef.current();
  }, [setComplete, setDownloadingFlag, setInfo]);

  // The background loop: restore the stored times, then a pass at once and
  // one every minute after the previous pass ended.
  useEffect(() => {
    mounted.current = true;
    let alive = true;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const pass = async () => {
      try {
        if (!downloadingRef.current && !completeRef.current) {
          const last = await getLastUpdateCheckTime();
          const interval = checkIntervalFor(await getStoredStageVersion());
          if (alive && (last <= 0 || Date.now() - last >= interval)) await checkRef.current();
        }
      } catch (error) {
        console.error("Error during update:", error);
      }
      if (alive) timer = setTimeout(() => void pass(), UPDATE_LOOP_MS);
    };
    void (async () => {
      try {
        const last = await getLastUpdateCheckTime();
        if (alive && last > 0) setLastCheckTimeState(last);
        const stage = (await getStoredStageVersion()) ?? "stable";
        const failure = await getLastSignatureFailureTime();
        if (alive && stage === "stable" && failure > 0 && failure + SIGNATURE_PAUSE_MS > Date.now()) {
          setThrottle(failure + SIGNATURE_PAUSE_MS);
        }
      } catch (error) {
        console.warn("Failed to restore the update schedule:", error);
      }
      if (alive) await pass();
    })();
    return () => {
      alive = false;
      mounted.current = false;
      if (timer !== null) clearTimeout(timer);
    };
  }, [setThrottle]);

  // Lifts the signature pause when its hour is over.
  useEffect(() => {
    if (signatureThrottleUntil <= 0) return;
    const timer = setTimeout(() => setThrottle(0), Math.max(0, signatureThrottleUntil - Date.now()));
    return () => clearTimeout(timer);
  }, [signatureThrottleUntil, setThrottle]);

  const value = useMemo<UpdateContextValue>(
    () => ({
      updateInfo,
      downloadComplete,
      downloading,
      downloadProgress,
      lastCheckTime,
      signatureThrottleUntil,
      checkAndDownloadUpdate,
      checkForUpdate,
      triggerImmediateCheck,
    }),
    [updateInfo, downloadComplete, downloading, downloadProgress, lastCheckTime, signatureThrottleUntil, checkAndDownloadUpdate, checkForUpdate, triggerImmediateCheck],
  );
  return <UpdateContext.Provider value={value}>{children}</UpdateContext.Provider>;
}
