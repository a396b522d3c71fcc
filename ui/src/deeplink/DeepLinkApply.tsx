// The apply flow's modal, mounted once with the main interface. It also
// keeps the page's engine-state store subscribed (the flow and the service
// flows read it) and shows the failed-state dialog, which stays silent while
// a run reports the failure itself.
import { useEffect, useState, useSyncExternalStore } from "react";
import { holdEngineState, useFailedStateDialog } from "../engine";
import { StepModal, stepMarksFor, type StepOutcome, type StepView } from "../kit";
import { useEngineStateContext } from "../shell/engineContext";
import { useAppContext } from "../shell/contexts";
import { translate } from "../texts";
import { ApplyFlow, type ApplyDeps, type ApplyPhase, type ApplyView } from "./applyFlow";
import { takeTypedName } from "./handOver";

export type { StepMark } from "../kit";

/** The marks and rail fills of the three steps for a view of the flow. */
export function applyStepMarks(view: Pick<ApplyView, "phase" | "reached">): StepView[] {
  return stepMarksFor(outcomeOf(view.phase), view.reached);
}

function outcomeOf(phase: ApplyPhase): StepOutcome {
  return phase === "done" ? "success" : phase === "error" ? "error" : null;
}

export function applyStepLabels(manual: boolean): string[] {
  return [translate("dl_phase_init"), translate("dl_phase_import"), translate(manual ? "dl_phase_start_manual" : "dl_phase_start")];
}

/** Runs the flow whenever the main interface is handed an address to import. */
export function useDeepLinkApply(deps?: ApplyDeps) {
  const { deepLinkApplyUrl, setDeepLinkApplyUrl, deepLinkApplyAutoStart, setDeepLinkApplyAutoStart } = useAppContext();
  const [flow] = useState(() => new ApplyFlow(deps));
  const view = useSyncExternalStore(flow.subscribe, flow.snapshot, flow.snapshot);
  useEffect(() => () => flow.dispose(), [flow]);
  useEffect(() => {
    if (deepLinkApplyUrl === "") return;
    const url = deepLinkApplyUrl;
    setDeepLinkApplyUrl("");
    setDeepLinkApplyAutoStart(true);
    void flow.run(url, takeTypedName(url), deepLinkApplyAutoStart);
  }, [deepLinkApplyUrl, deepLinkApplyAutoStart, setDeepLinkApplyUrl, setDeepLinkApplyAutoStart, flow]);
  return {
    applyPhase: view.phase,
    applyErrorMessage: view.errorMessage,
    closeApplyModal: flow.close,
    cancelApply: flow.cancel,
    stepLabels: applyStepLabels(view.manual),
    view,
  };
}

export function DeepLinkApplyHost() {
  useEffect(() => holdEngineState(), []);
  useFailedStateDialog(useEngineStateContext());
  const { view, stepLabels, closeApplyModal, cancelApply } = useDeepLinkApply();
  return <DeepLinkApply view={view} stepLabels={stepLabels} onClose={closeApplyModal} onCancel={cancelApply} />;
}

function titleOf(phase: ApplyPhase): string {
  if (phase === "error") return translate("connect_failed", "Connection failed");
  if (phase === "done") return translate("dl_phase_done");
  return translate("dl_phase_title", "Applying configuration");
}

export function DeepLinkApply({
  view,
  stepLabels,
  onClose,
  onCancel,
}: {
  view: ApplyView;
  stepLabels: string[];
  onClose: () => void;
  onCancel?: () => void;
}) {
  // Until the engine is touched, a hanging import may be given up.
  const cancellable = onCancel !== undefined && (view.phase === "init" || view.phase === "import");
  return (
    <StepModal
      open={view.phase !== null}
      testId="deep-link-apply"
      phase={view.phase}
      title={titleOf(view.phase)}
      labels={stepLabels}
      marks={applyStepMarks(view)}
      outcome={outcomeOf(view.phase)}
      onClose={onClose}
      onCancel={cancellable ? onCancel : undefined}
      live
    >
      {view.phase === "error" && view.errorMessage !== "" && (
        <p className="varnox-modal-error varnox-selectable" role="alert">
          {view.errorMessage}
          {view.errorCause !== "" && (
            <span className="varnox-modal-error-cause" data-error-cause>
              {view.errorCause}
            </span>
          )}
        </p>
      )}
    </StepModal>
  );
}
