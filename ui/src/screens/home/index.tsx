// The home screen: the power tile with its status, the rule-mode switch, the
// subscription and node pickers with the network indicators, and the speed
// row. The connection logic behind it is the service control's.
import { Power } from "lucide-react";
import { useCallback, useEffect, useRef } from "react";
import { useSubscriptions } from "../../data/hooks";
import { PrestartRepair, runningEpochOf, useAutoConnect, useServiceActions, useTrafficStream, formatSpeed, type EngineState, type RestoreChoice } from "../../engine";
import { busyControl } from "../../kit";
import { useEngineStateContext } from "../../shell/engineContext";
import { translate } from "../../texts";
import { NodeSelector } from "./NodeSelector";
import { RuleModeSwitch } from "./RuleModeSwitch";
import { SubscriptionPicker } from "./SubscriptionPicker";
import { useLoadedCount } from "./loadedList";

export type Phase = "idle" | "connecting" | "on";

/** The tile's phase and the status text's key for an engine state. */
export function phaseOf(kind: string): { phase: Phase; statusKey: string } {
  if (kind === "starting") return { phase: "connecting", statusKey: "connecting" };
  if (kind === "stopping") return { phase: "connecting", statusKey: "switching" };
  if (kind === "running") return { phase: "on", statusKey: "connected" };
  return { phase: "idle", statusKey: "not_connected" };
}

export default function HomeScreen() {
  const engineState = useEngineStateContext();
  const actions = useServiceActions(engineState);
  const { data: rows, isLoading } = useSubscriptions();
  const listLoaded = rows !== undefined && !isLoading;
  const noSubscription = !listLoaded || rows.length === 0;
  useAutoConnect(listLoaded ? rows.length > 0 : undefined, actions.startService);
  const { phase, statusKey } = phaseOf(engineState.kind);
  const { restartService, isLoading: busy, isRunning } = actions;

  // A press before the list has loaded acts once it has (with the flow of
  // that moment), and further presses meanwhile are not queued behind it.
  const loadedCount = useLoadedCount(listLoaded, rows?.length ?? 0);
  const toggle = useRef(actions.toggleService);
  useEffect(() => {
    toggle.current = actions.toggleService;
  }, [actions.toggleService]);
  const pressWaiting = useRef(false);
  const onPowerPress = useCallback(async () => {
    if (pressWaiting.current) return;
    pressWaiting.current = true;
    let count: number;
    try {
      count = await loadedCount();
    } finally {
      pressWaiting.current = false;
    }
    await toggle.current(count === 0);
  }, [loadedCount]);

  const onRuleModeChanged = useCallback(
    (restore: RestoreChoice) => (busy || isRunning ? restartService(noSubscription, restore) : Promise.resolve(true)),
    [busy, isRunning, restartService, noSubscription],
  );

  const onSubscriptionChosen = useCallback(
    (restore: RestoreChoice | undefined) => (isRunning ? restartService(noSubscription, restore) : Promise.resolve(true)),
    [isRunning, restartService, noSubscription],
  );

  return (
    <div className="varnox-scrollpage varnox-home" data-phase={phase} data-testid="home-screen">
      <PrestartRepair
        visible={actions.repairState.visible}
        orphanPids={actions.repairState.orphanPids}
        onSuccess={actions.onRepairSuccess}
        onClose={actions.onRepairClose}
      />
      <div className="varnox-home-inner">
        <div className="varnox-home-hero">
          <span className="varnox-aura" data-phase={phase} aria-hidden />
          <PowerTile phase={phase} disabled={busy} running={isRunning} onPress={() => void onPowerPress()} />
          <StatusLine phase={phase} text={translate(statusKey)} />
        </div>
        <RuleModeSwitch onChanged={onRuleModeChanged} />
        <div className="varnox-home-sections">
          <SubscriptionPicker rows={rows} loading={!listLoaded} running={isRunning} onChosen={onSubscriptionChosen} />
          <NodeSelector runningEpoch={runningEpochOf(engineState)} />
          <SpeedRow engineState={engineState} />
        </div>
      </div>
    </div>
  );
}

function PowerTile({ phase, disabled, running, onPress }: { phase: Phase; disabled: boolean; running: boolean; onPress: () => void }) {
  return (
    <button
      type="button"
      className={`varnox-tile varnox-tile--${phase} varnox-power-tile`}
      data-phase={phase}
      {...busyControl(disabled, onPress)}
      aria-pressed={running}
      aria-label={translate("toggle_connection")}
    >
      <Power size={44} strokeWidth={2.2} aria-hidden className="varnox-power-symbol" />
    </button>
  );
}

function StatusLine({ phase, text }: { phase: Phase; text: string }) {
  return (
    <p className="varnox-status-line" data-phase={phase} role="status" aria-live="polite">
      <span className={`varnox-status-dot${phase === "connecting" ? " varnox-dot-pulse" : ""}`} aria-hidden />
      <span className="varnox-status-text">{text}</span>
    </p>
  );
}

function SpeedRow({ engineState }: { engineState: EngineState }) {
  const running = engineState.kind === "running";
  const sample = useTrafficStream(engineState, running);
  if (!running) return null;
  return (
    <p className="varnox-speed-row" data-testid="speed-row">
      <span className="varnox-speed" data-side="up">{`↑ ${formatSpeed(sample.upload)}`}</span>
      <span className="varnox-speed" data-side="down">{`↓ ${formatSpeed(sample.download)}`}</span>
    </p>
  );
}
