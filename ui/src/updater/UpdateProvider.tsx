// The update context of the main window. Its shape is what the home
// screen's update button, the settings screen's update row and the
// developer options read through `useUpdate`.
import { createContext, useContext, useMemo, type ReactNode } from "react";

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
  triggerImmediateCheck: () => Promise<void>;
}

export const UpdateContext = createContext<UpdateContextValue | null>(null);

export function useUpdate(): UpdateContextValue {
  const value = useContext(UpdateContext);
  if (!value) throw new Error("useUpdate must be used within an UpdateProvider");
  return value;
}

/** Offers no update until the updater's schedule and download are in place. */
export function UpdateProvider({ children }: { children: ReactNode }) {
  const value = useMemo<UpdateContextValue>(
    () => ({
      updateInfo: null,
      downloadComplete: false,
      downloading: false,
      downloadProgress: 0,
      lastCheckTime: null,
      signatureThrottleUntil: 0,
      checkAndDownloadUpdate: async () => null,
      triggerImmediateCheck: async () => {},
    }),
    [],
  );
  return <UpdateContext.Provider value={value}>{children}</UpdateContext.Provider>;
}
