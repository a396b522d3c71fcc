// React side of the service flows: the status derived from the engine state,
// the repair modal's state and its pending start, the automatic connection
// after launch and the dialog for a failed engine state.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { clearEngineError } from "../backend/commands";
import { getAutoConnect } from "../settings";
import { useAppContext } from "../shell/contexts";
import { translate } from "../texts";
import type { EngineState } from "./engineState";
import { currentEngineState } from "./engineStore";
import { isDeepLinkApplyActive, showErrorDialog } from "./serviceControl";
import { restartService, startService, toggleService, type FlowHooks, type RestoreChoice } from "./serviceActions";

export type OperationStatus = "starting" | "stopping" | "idle";

export function serviceStatus(state: EngineState): { operationStatus: OperationStatus; isLoading: boolean; isRunning: boolean } {
  const operationStatus: OperationStatus = state.kind === "starting" ? "starting" : state.kind === "stopping" ? "stopping" : "idle";
  return { operationStatus, isLoading: operationStatus !== "idle", isRunning: state.kind === "running" };
}

export interface RepairState {
  visible: boolean;
  orphanPids: number[];
}

export function useServiceActions(engineState: EngineState) {
  const { setActiveScreen } = useAppContext();
  const status = serviceStatus(engineState);
  const [repairState, setRepairState] = useState<RepairState>({ visible: false, orphanPids: [] });
  const pending = useRef<(() => void) | null>(null);
  const hooks = useMemo<FlowHooks>(
    () => ({
      setActiveScreen,
      showRepair: (orphanPids, then) => {
        pending.current = then;
        setRepairState({ visible: true, orphanPids });
      },
    }),
    [setActiveScreen],
  );
  const running = status.isRunning;
  const onRepairSuccess = useCallback(() => {
    setRepairState({ visible: false, orphanPids: [] });
    const then = pending.current;
    pending.current = null;
    then?.();
  }, []);
  const onRepairClose = useCallback(() => {
    setRepairState({ visible: false, orphanPids: [] });
    pending.current = null;
  }, []);
  return {
    ...status,
    startService: useCallback((noSubscription: boolean) => startService(noSubscription, hooks), [hooks]),
    restartService: useCallback((noSubscription: boolean, restore?: RestoreChoice) => restartService(noSubscription, hooks, restore), [hooks]),
    toggleService: useCallback((noSubscription: boolean) => toggleService(noSubscription, running, hooks), [hooks, running]),
    repairState,
    onRepairSuccess,
    onRepairClose,
  };
}

/** Whether the automatic connection may start now. */
export function shouldAutoConnect(facts: { autoConnect: boolean; hasConfig: boolean; engineKind: string; applyPending: boolean }): boolean {
  return facts.autoConnect && facts.hasConfig && facts.engineKind === "idle" && !facts.applyPending;
}

// Once per page load: reopening the home screen never connects again.
let autoConnectConsidered = false;

export function resetAutoConnectForTests(): void {
  autoConnectConsidered = false;
}

/**
 * The single automatic connection after launch, considered the first time
 * the subscription list is known and the pending deep link has been checked.
 */
export function useAutoConnect(hasConfig: boolean | undefined, start: (noSubscription: boolean) => Promise<void>): void {
  const { pendingDeepLinkChecked, deepLinkApplyUrl } = useAppContext();
  useEffect(() => {
    if (autoConnectConsidered || hasConfig === undefined || !pendingDeepLinkChecked) return;
    autoConnectConsidered = true;
    void (async () => {
      try {
        const autoConnect = await getAutoConnect();
        const applyPending = deepLinkApplyUrl !== "" || isDeepLinkApplyActive();
        if (shouldAutoConnect({ autoConnect, hasConfig, engineKind: currentEngineState().kind, applyPending })) await start(false);
      } catch (error) {
        console.error("自动连接失败:", error);
      }
    })();
  }, [hasConfig, pendingDeepLinkChecked, deepLinkApplyUrl, start]);
}

// Failed states already shown, by epoch (a page shows each one once).
const shownFailures = new Set<number>();

/**
 * Whether the core-exit notice already shows this failure: a core that ends
 * with status 1 is reported by the main window's "status-changed" listener
 * with the core's own last output, which says more than this reason.
 */
export function reportedByCoreExitNotice(reason: unknown): boolean {
  return reason === "sing-box exited unexpectedly (code=1)";
}

/**
 * Shows each failed state once (unless the apply flow or the core-exit notice
 * reports it), then clears it in the backend, so one failure is one dialog.
 */
export function useFailedStateDialog(engineState: EngineState): void {
  useEffect(() => {
    if (engineState.kind !== "failed" || isDeepLinkApplyActive() || shownFailures.has(engineState.epoch)) return;
    shownFailures.add(engineState.epoch);
    const clear = () => clearEngineError().catch((error: unknown) => console.error("clear_engine_error failed:", error));
    if (reportedByCoreExitNotice(engineState.reason)) {
      void clear();
      return;
    }
    const reason = typeof engineState.reason === "string" ? engineState.reason : String(engineState.reason);
    void showErrorDialog(`${translate("connect_failed")}: ${reason}`).then(clear);
  }, [engineState]);
}
