// The apply flow: import a subscription, select it and (for a deep link)
// connect, reporting each phase to one modal. Every run carries a token;
// starting a new run or closing the modal retires the older run, so its
// timers, its selection write, its stop and its engine watch never act on a
// later one: the last link wins.
import { clearEngineError } from "../backend/commands";
import { importCauseText, importSubscriptionOutcome, revalidateSubscriptions, type ImportOutcome } from "../data/subscriptions";
import { currentEngineState, ServiceControl, setDeepLinkApplyActive, watchEngineState, type EngineState } from "../engine";
import { setSelectedSubscription } from "../settings";
import { translate } from "../texts";

export type ApplyPhase = null | "init" | "import" | "start" | "done" | "error";

export interface ApplyView {
  phase: ApplyPhase;
  errorMessage: string;
  /** Why it failed, in a few words beneath the message; empty when there is nothing to add. */
  errorCause: string;
  /** The run does not start the engine (the add form). */
  manual: boolean;
  /** Index of the last step reached: init 0, import 1, start 2, done 3. */
  reached: number;
}

export const APPLY_INIT_MS = 350;
export const APPLY_START_TIMEOUT_MS = 45_000;
export const APPLY_AUTO_CLOSE_MS = 1000;

export interface ApplyDeps {
  importSubscription: (url: string, name: string | undefined, signal: AbortSignal) => Promise<ImportOutcome>;
  selectSubscription: (identifier: string) => Promise<void>;
  revalidateList: () => Promise<unknown>;
  stop: () => Promise<void>;
  syncConfig: (options: { onSuccess: () => void; onError: (error: unknown) => void }) => Promise<unknown>;
  start: () => Promise<void>;
  engineEpoch: () => number;
  /** Calls `listener` with each newer engine state; returns its remover. */
  watchEngine: (listener: (state: EngineState) => void) => () => void;
  clearEngineError: () => Promise<void>;
  /** Tells the failed-state dialog and the automatic connection to stand back. */
  setActive: (active: boolean) => void;
}

export const realApplyDeps: ApplyDeps = {
  importSubscription: importSubscriptionOutcome,
  selectSubscription: setSelectedSubscription,
  revalidateList: revalidateSubscriptions,
  stop: () => ServiceControl.stop(),
  syncConfig: (options) => ServiceControl.syncConfig(options),
  start: () => ServiceControl.start(),
  engineEpoch: () => currentEngineState().epoch,
  watchEngine: (listener) => watchEngineState(() => listener(currentEngineState())),
  clearEngineError,
  setActive: setDeepLinkApplyActive,
};

const CLOSED: ApplyView = { phase: null, errorMessage: "", errorCause: "", manual: false, reached: 0 };

export class ApplyFlow {
  private view: ApplyView = CLOSED;
  private token = 0;
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private unwatch: (() => void) | null = null;
  private listeners = new Set<() => void>();
  /** Aborts the import of the run in progress. */
  private importing: AbortController | null = null;

  constructor(private readonly deps: ApplyDeps = realApplyDeps) {}

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  };

  snapshot = (): ApplyView => this.view;

  /** Starts a run, retiring any run in progress. */
  run(url: string, name: string | undefined, autoStart: boolean): Promise<void> {
    this.retire();
    const token = this.token;
    return this.execute(token, url, name, autoStart);
  }

  /** The Close button: no modal, no message, and the running run retired. */
  close = (): void => {
    this.retire();
    this.set(CLOSED);
  };

  /**
   * The Cancel button, while the run has not reached the start: the run is
   * retired and its import stores nothing, however late its reply comes.
   */
  cancel = (): void => {
    if (this.view.phase !== "init" && this.view.phase !== "import") return;
    this.close();
  };

  /** Unmount: every timer and watch is dropped. */
  dispose(): void {
    this.retire();
    this.deps.setActive(false);
    this.listeners.clear();
  }

  private retire(): void {
    this.token++;
    this.importing?.abort();
    this.importing = null;
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    this.unwatch?.();
    this.unwatch = null;
  }

  private set(view: ApplyView): void {
    this.view = view;
    this.deps.setActive(view.phase !== null);
    for (const listener of [...this.listeners]) listener();
  }

  private patch(token: number, change: Partial<ApplyView>): boolean {
    if (token !== this.token) return false;
    this.set({ ...this.view, ...change });
    return true;
  }

  private after(token: number, ms: number, action: () => void): void {
    const timer = setTimeout(() => {
      this.timers.delete(timer);
      if (token === this.token) action();
    }, ms);
    this.timers.add(timer);
  }

  private sleep(token: number, ms: number): Promise<boolean> {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.timers.delete(timer);
        resolve(token === this.token);
      }, ms);
      this.timers.add(timer);
    });
  }

  private fail(token: number, message: string, cause = ""): void {
    if (token !== this.token) return;
    this.unwatch?.();
    this.unwatch = null;
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    this.patch(token, { phase: "error", errorMessage: message, errorCause: cause });
  }

  private finish(token: number): void {
    if (token !== this.token) return;
    this.unwatch?.();
    this.unwatch = null;
    for (const timer of this.timers) clearTimeout(timer);
    this.timers.clear();
    this.patch(token, { phase: "done", reached: 3 });
    if (!this.view.manual) this.after(token, APPLY_AUTO_CLOSE_MS, () => this.set(CLOSED));
  }

  private async execute(token: number, url: string, name: string | undefined, autoStart: boolean): Promise<void> {
    const deps = this.deps;
    const epoch = deps.engineEpoch();
    this.set({ phase: "init", errorMessage: "", errorCause: "", manual: !autoStart, reached: 0 });
    if (!(await this.sleep(token, APPLY_INIT_MS))) return;
    this.patch(token, { phase: "import", reached: 1 });

    let outcome: ImportOutcome;
    const importing = new AbortController();
    this.importing = importing;
    try {
      outcome = await deps.importSubscription(url, name, importing.signal);
    } catch (error) {
      console.error("[deep-link] import failed:", error);
      outcome = { cause: { key: "import_cause_other", error: String(error) } };
    } finally {
      // A retired run's late reply must not drop the controller of the run after it.
      if (this.importing === importing) this.importing = null;
    }
    if (token !== this.token) return;
    const identifier = outcome.identifier;
    if (!identifier) return this.fail(token, translate("add_subscription_failed"), outcome.cause ? importCauseText(outcome.cause) : "");

    if (autoStart) {
      try {
        await deps.selectSubscription(identifier);
      } catch (error) {
        // Going on would connect the subscription selected before: the
        // start step fails here instead, and the engine is left alone.
        console.error("[deep-link] storing the selection failed:", error);
        if (token !== this.token) return;
        this.patch(token, { reached: 2 });
        return this.fail(token, translate("connect_failed"));
      }
      if (token !== this.token) return;
      await Promise.all([deps.revalidateList().catch(() => {}), deps.stop().catch(() => {})]);
    } else {
      await deps.revalidateList().catch(() => {});
    }
    if (token !== this.token) return;
    if (!autoStart) return this.finish(token);

    this.patch(token, { phase: "start", reached: 2 });
    this.unwatch = deps.watchEngine((state) => {
      if (token !== this.token || this.view.phase !== "start" || state.epoch <= epoch) return;
      if (state.kind === "running") this.finish(token);
      else if (state.kind === "failed") {
        const reason = typeof state.reason === "string" && state.reason !== "" ? state.reason : translate("connect_failed");
        this.fail(token, reason);
        deps.clearEngineError().catch(() => {});
      }
    });
    this.after(token, APPLY_START_TIMEOUT_MS, () => {
      if (this.view.phase === "start") this.fail(token, translate("connect_failed"));
    });
    await deps.syncConfig({
      onSuccess: () => {
        if (token !== this.token) return;
        deps.start().catch((error: unknown) => console.error("启动服务失败:", error));
      },
      onError: (error) => this.fail(token, typeof error === "string" && error !== "" ? error : translate("connect_failed")),
    });
  }
}
