// The start, restart and toggle flows behind the home screen's power tile and
// mode switch. Each flow reads the proxy mode once and uses it for both the
// build and the start, and nothing starts or reloads after a failed build.
import { killOrphans, prestartCheck } from "../backend/commands";
import { stepMarksFor, type StepView } from "../kit/stepMarks";
import { CONFIG_FILE } from "../data/modes";
import { errorText, fs } from "../platform";
import { getProxyMode, getProxyPort } from "../settings";
import { translate } from "../texts";
import { currentEngineState, untilEngineState } from "./engineStore";
import { ServiceControl, showErrorDialog } from "./serviceControl";

export type { StepMark } from "../kit/stepMarks";

export const SUBSCRIPTION_CONFIG_MISSING = "subscription_config_missing";
export const RESTART_RELOAD_DELAY_MS = 1000;

export interface FlowHooks {
  /** Switches the main interface's screen. */
  setActiveScreen: (screen: string) => void;
  /** Shows the repair modal for these pids; `then` runs after a successful repair. */
  showRepair: (orphanPids: number[], then: () => void) => void;
}

/** The no-subscription guard: true (and the user told) when there is nothing to connect with. */
export function noSubscriptionGuard(noSubscription: boolean, setActiveScreen?: (screen: string) => void): boolean {
  if (!noSubscription) return false;
  setActiveScreen?.("configuration");
  void showErrorDialog(translate("please_add_subscription"), translate("tips"));
  return true;
}

export async function stopAction(): Promise<void> {
  try {
    await ServiceControl.stop();
  } catch (error) {
    console.error("停止服务失败:", error);
  }
}

/** What a failed build inside a start shows: the missing-subscription text, or the error itself. */
export function buildFailureText(error: unknown): string {
  const text = errorText(error);
  return text === SUBSCRIPTION_CONFIG_MISSING ? translate(SUBSCRIPTION_CONFIG_MISSING) : `${translate("connect_failed")}: ${text}`;
}

/** A start whose build failed: tell the user, then make sure no stale core keeps running. */
export async function standardErrorHandler(error: unknown): Promise<void> {
  console.error("同步配置失败:", error);
  void showErrorDialog(buildFailureText(error));
  await stopAction();
}

/** Builds with the flow's one proxy mode and starts only after a successful build. */
export async function syncAndStart(): Promise<void> {
  let mode;
  try {
    mode = await getProxyMode();
  } catch (error) {
    await standardErrorHandler(error);
    return;
  }
  let failure: unknown = null;
  const built = await ServiceControl.syncConfig({ mode, onError: (error) => (failure = error) });
  if (!built) {
    await standardErrorHandler(failure);
    return;
  }
  try {
    await ServiceControl.start(mode);
  } catch (error) {
    // start has shown its dialog.
    console.error("启动服务失败:", error);
  }
}

/** The pre-start check, then the repair modal or the detached sync-and-start. */
async function checkAndStart(hooks: FlowHooks): Promise<void> {
  const port = await getProxyPort();
  const check = await prestartCheck(port);
  if (check.port_occupied && check.orphan_pids.length > 0) {
    hooks.showRepair(check.orphan_pids, () => void syncAndStart());
    return;
  }
  void syncAndStart();
}

export async function startService(noSubscription: boolean, hooks: FlowHooks): Promise<void> {
  if (noSubscriptionGuard(noSubscription, hooks.setActiveScreen)) return;
  await checkAndStart(hooks);
}

/** Puts a stored choice back as it was before the change that a restart was to carry. */
export type RestoreChoice = () => Promise<void>;

/** config.json as the running core read it, or null when it cannot be read. */
async function runningConfigText(): Promise<string | null> {
  try {
    return await fs.readTextFile(CONFIG_FILE, { baseDir: "AppConfig" });
  } catch (error) {
    console.warn("Failed to read the running configuration:", error);
    return null;
  }
}

/**
 * After a failed restart: the stored choice and config.json go back to what
 * the core runs, so that the screen shows what runs (and the next start runs
 * what the screen shows). Without a copy of the file it is built again from
 * the restored choice.
 */
async function rollBack(restore: RestoreChoice, config: string | null): Promise<void> {
  try {
    await restore();
    if (config !== null) await fs.writeTextFile(CONFIG_FILE, config, { baseDir: "AppConfig" });
    else await ServiceControl.syncConfig();
  } catch (error) {
    console.error("Failed to put back the running configuration:", error);
  }
}

/** The text of a failed restart: the reconnect text with the failure's own cause beneath it. */
export function restartFailureText(error: unknown): string {
  const text = errorText(error);
  return text === SUBSCRIPTION_CONFIG_MISSING ? translate(SUBSCRIPTION_CONFIG_MISSING) : `${translate("reconnect_failed")}\n${text}`;
}

/**
 * Rebuilds with the choice just stored and reloads the running core; a
 * reload asked for while the engine starts waits until it runs. On a failed
 * build or reload the user is told why, `restore` puts the stored choice back
 * together with config.json, and the answer is false: the caller then shows
 * the old choice again.
 */
export async function rebuildAndReload(restore?: RestoreChoice): Promise<boolean> {
  const config = restore ? await runningConfigText() : null;
  try {
    const mode = await getProxyMode();
    let failure: unknown = null;
    if (!(await ServiceControl.syncConfig({ mode, onError: (error) => (failure = error) }))) throw failure;
    if (currentEngineState().kind === "starting") {
      const settled = await untilEngineState((state) => state.kind !== "starting");
      // A start that failed or was stopped reads the new file at its next start.
      if (settled?.kind !== "running") return true;
    }
    await ServiceControl.reload(RESTART_RELOAD_DELAY_MS);
    return true;
  } catch (error) {
    console.error("重启服务失败:", error);
    if (restore) await rollBack(restore, config);
    void showErrorDialog(restartFailureText(error));
    return false;
  }
}

/** Rebuilds and reloads (rebuildAndReload); false when the change was put back. */
export async function restartService(noSubscription: boolean, hooks: FlowHooks, restore?: RestoreChoice): Promise<boolean> {
  if (noSubscriptionGuard(noSubscription, hooks.setActiveScreen)) return true;
  return rebuildAndReload(restore);
}

export async function toggleService(noSubscription: boolean, running: boolean, hooks: FlowHooks): Promise<void> {
  if (noSubscriptionGuard(noSubscription, hooks.setActiveScreen)) return;
  try {
    if (running) await stopAction();
    else await checkAndStart(hooks);
  } catch (error) {
    console.error("连接失败:", error);
    void showErrorDialog(`${translate("connect_failed")}: ${errorText(error)}`);
  }
}

// ---- the orphan-process repair ----

export type RepairPhase = "detecting" | "killing" | "verifying" | "success" | "failed";
export const REPAIR_DETECT_MS = 600;
export const REPAIR_VERIFY_MS = 800;
export const REPAIR_SUCCESS_MS = 800;

/** Index of a running phase among the three steps ("success" counts as 3). */
export function phaseIndex(phase: RepairPhase): number {
  return { detecting: 0, killing: 1, verifying: 2, success: 3, failed: -1 }[phase];
}

/**
 * Runs the repair once: detect, kill the orphans on the proxy port, verify.
 * Reports each phase with the index of the step reached; resolves true when
 * the port was released. `alive` lets a hidden modal stop between steps.
 */
export async function runRepairSequence(
  report: (phase: RepairPhase, reached: number) => void,
  alive: () => boolean = () => true,
): Promise<boolean> {
  const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));
  let reached = 0;
  const step = (phase: RepairPhase) => {
    if (phase !== "failed" && phase !== "success") reached = phaseIndex(phase);
    if (alive()) report(phase, reached);
  };
  step("detecting");
  await sleep(REPAIR_DETECT_MS);
  if (!alive()) return false;
  step("killing");
  try {
    const result = await killOrphans(await getProxyPort());
    if (!alive()) return false;
    step("verifying");
    await sleep(REPAIR_VERIFY_MS);
    if (!alive()) return false;
    if (result.success && result.port_released) {
      step("success");
      await sleep(REPAIR_SUCCESS_MS);
      return alive();
    }
  } catch (error) {
    console.error("kill_orphans failed:", error);
  }
  step("failed");
  return false;
}

/** The marks and rail fills of the three steps for a phase and the index reached. */
export function stepMarks(phase: RepairPhase, reached: number): StepView[] {
  if (phase === "success") return stepMarksFor("success", reached);
  if (phase === "failed") return stepMarksFor("error", reached);
  return stepMarksFor(null, phaseIndex(phase));
}
