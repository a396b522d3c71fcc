// ServiceControl: the interface's one facade over the engine commands and the
// configuration sync. Every screen, the tray, the deep-link apply flow and the
// updater start, stop and reload the engine through it.
import { getEngineState, isRunning, reloadConfig, startEngine, stopEngine, type ProxyModeName } from "../backend/commands";
import { configPath, templateModeFor, type TemplateMode } from "../data/modes";
import { dialog, errorText } from "../platform";
import { getClashApiSecret, getProxyMode, getSelectedSubscription, getStoredRuleMode, type ProxyMode } from "../settings";
import { translate } from "../texts";

export const PROXY_MODE_NAMES: Record<ProxyMode, ProxyModeName> = {
  tun: "TunProxy",
  system: "SystemProxy",
  manual: "ManualProxy",
};

/** Builds and writes "config.json" for a template and subscription; answers its path. */
export type ConfigBuild = (templateMode: TemplateMode, identifier: string | undefined) => Promise<string>;

// The builder, with zod and the template parser, loads on the first build, so
// that the home screen's first paint does not wait for it.
const buildOnDemand: ConfigBuild = async (templateMode, identifier) =>
  (await import("../data/configBuilder")).buildCoreConfig(templateMode, identifier);

let build: ConfigBuild = buildOnDemand;

/** For tests: a stand-in for the configuration builder (the real one when omitted). */
export function setConfigBuildForTests(fn?: ConfigBuild): void {
  build = fn ?? buildOnDemand;
}

/** Shows the one-button error dialog; a dialog that cannot be shown is only logged. */
export function showErrorDialog(text: string, title = translate("error")): Promise<void> {
  return dialog.message(text, { title, kind: "error" }).catch((error: unknown) => {
    console.error("Failed to show dialog:", error);
  });
}

/** The port named by "PORT_OCCUPIED_CANNOT_START:<port>" in a start failure, if any. */
export function occupiedPort(text: string): string | null {
  return /PORT_OCCUPIED_CANNOT_START:(\d+)/.exec(text)?.[1] ?? null;
}

export interface SyncOptions {
  onSuccess?: () => void;
  onError?: (error: unknown) => void;
  /** The proxy mode of the flow; read from the settings when absent. */
  mode?: ProxyMode;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Whether the backend's engine state is "failed" with `reason`; false when it cannot be read. */
async function failedWith(reason: string): Promise<boolean> {
  try {
    const state = (await getEngineState()) as { kind?: unknown; reason?: unknown } | null;
    return state?.kind === "failed" && state.reason === reason;
  } catch {
    return false;
  }
}

export const ServiceControl = {
  /** Starts the engine on "config.json" in `mode` (the stored mode when absent); a failure shows its dialog and is rethrown. */
  async start(mode?: ProxyMode): Promise<void> {
    const proxyMode = mode ?? (await getProxyMode());
    const path = await configPath();
    const name = PROXY_MODE_NAMES[proxyMode];
    console.log("启动VPN服务");
    console.log("模式:", name);
    console.log("配置文件路径:", path);
    try {
      await startEngine(path, name);
    } catch (error) {
      console.error("Failed to start VPN service:", error);
      const text = errorText(error);
      // A launch that failed leaves the engine failed with this very text,
      // and the failed-state dialog tells the user with the reason: a
      // second dialog here would say the same thing twice.
      if (!(await failedWith(text))) {
        const port = occupiedPort(text);
        void showErrorDialog(
          port !== null ? translate("port_occupied_cannot_start", { port }) : translate("start_vpn_failed", "Failed to start VPN service"),
        );
      }
      throw error;
    }
  },

  stop(): Promise<void> {
    return stopEngine();
  },

  /** Reloads the running core's configuration after `delayMs`; does nothing while it does not run. */
  async reload(delayMs: number): Promise<void> {
    if (!(await ServiceControl.is_running())) {
      console.warn("VPN service is not running, cannot reload config");
      return;
    }
    await sleep(delayMs);
    await reloadConfig();
  },

  async is_running(): Promise<boolean> {
    return isRunning(await getClashApiSecret());
  },

  /**
   * Builds and writes "config.json" for the selected subscription. Never
   * fails: answers whether it succeeded, after calling onSuccess or onError.
   */
  async syncConfig(options: SyncOptions = {}): Promise<boolean> {
    try {
      const identifier = await getSelectedSubscription();
      const proxyMode = options.mode ?? (await getProxyMode());
      const ruleMode = await getStoredRuleMode();
      if (proxyMode !== "tun") console.log("使用普通模式");
      await build(templateModeFor(proxyMode, ruleMode), identifier);
    } catch (error) {
      console.error("Failed to sync VPN config:", error);
      options.onError?.(error);
      return false;
    }
    options.onSuccess?.();
    return true;
  },
};

// The deep-link apply flow reports its own failures; while it runs, the
// automatic connection and the failed-state dialog stand back.
let applyActive = false;

export function setDeepLinkApplyActive(active: boolean): void {
  applyActive = active;
}

export function isDeepLinkApplyActive(): boolean {
  return applyActive;
}
