// The apply flow's modal, mounted once with the main interface. It also
// keeps the page's engine-state store subscribed (the flow and the service
// flows read it) and shows the failed-state dialog, which stays silent while
// a run reports the failure itself.
import { Check, X } from "lucide-react";
import { AnimatePresence, motion, useReducedMotion } from "motion/react";
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { holdEngineState, useFailedStateDialog } from "../engine";
import { useFocusTrap } from "../kit";
import { useEngineStateContext } from "../shell/engineContext";
import { useAppContext } from "../shell/contexts";
import { translate } from "../texts";
import { ApplyFlow, type ApplyDeps, type ApplyPhase, type ApplyView } from "./applyFlow";
import { takeTypedName } from "./handOver";

export type StepMark = "done" | "error" | "active" | "idle";

/** The marks and rail fills of the three steps for a view of the flow. */
export function applyStepMarks(view: Pick<ApplyView, "phase" | "reached">): { mark: StepMark; fill: number }[] {
  return [0, 1, 2].map((i) => {
    if (view.phase === "done") return { mark: "done", fill: 1 };
    if (view.phase === "error")
      return { mark: i < view.reached ? "done" : i === view.reached ? "error" : "idle", fill: i < view.reached ? 1 : 0 };
    return i < view.reached ? { mark: "done", fill: 1 } : i === view.reached ? { mark: "active", fill: 0.5 } : { mark: "idle", fill: 0 };
  });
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
    stepLabels: applyStepLabels(view.manual),
    view,
  };
}

export function DeepLinkApplyHost() {
  useEffect(() => holdEngineState(), []);
  useFailedStateDialog(useEngineStateContext());
  const { view, stepLabels, closeApplyModal } = useDeepLinkApply();
  return <DeepLinkApply view={view} stepLabels={stepLabels} onClose={closeApplyModal} />;
}

const EASE = [0.32, 0.72, 0, 1] as const;

function titleOf(phase: ApplyPhase): string {
  if (phase === "error") return translate("connect_failed", "Connection failed");
  if (phase === "done") return translate("dl_phase_done");
  return translate("dl_phase_title", "Applying configuration");
}

export function DeepLinkApply({ view, stepLabels, onClose }: { view: ApplyView; stepLabels: string[]; onClose: () => void }) {
  const card = useRef<HTMLDivElement>(null);
  const reduced = !!useReducedMotion();
  const open = view.phase !== null;
  const finished = view.phase === "done" || view.phase === "error";
  useFocusTrap(card, open, () => finished && onClose());
  const marks = applyStepMarks(view);
  const title = titleOf(view.phase);
  return (
    <AnimatePresence>
      {open && (
        <motion.div
          key="apply"
          className="varnox-modal-layer"
          data-testid="deep-link-apply"
          data-phase={view.phase}
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: reduced ? 0 : 0.18 }}
        >
          <motion.div
            ref={card}
            role="dialog"
            aria-modal="true"
            aria-label={title}
            aria-live="polite"
            tabIndex={-1}
            className="varnox-modal-card"
            initial={reduced ? false : { scale: 0.92, y: 8, opacity: 0 }}
            animate={{ scale: 1, y: 0, opacity: 1 }}
            exit={reduced ? { opacity: 0 } : { scale: 0.94, y: 4, opacity: 0 }}
            transition={{ duration: reduced ? 0 : 0.22, ease: EASE }}
          >
            {finished && (
              <div className="varnox-modal-badge" data-tone={view.phase === "error" ? "error" : "success"} aria-hidden>
                {view.phase === "error" ? <X size={24} /> : <Check size={24} />}
              </div>
            )}
            <h2 className="varnox-modal-title">{title}</h2>
            <ol className="varnox-steps">
              {stepLabels.map((label, i) => (
                <li key={i} className="varnox-step" data-mark={marks[i].mark}>
                  <div className="varnox-step-track">
                    <StepMarker mark={marks[i].mark} reduced={reduced} />
                    {i < stepLabels.length - 1 && (
                      <div className="varnox-step-rail">
                        <motion.div
                          className="varnox-step-rail-fill"
                          animate={{ height: `${marks[i].fill * 100}%` }}
                          transition={{ duration: reduced ? 0 : 0.4 }}
                        />
                      </div>
                    )}
                  </div>
                  <span className="varnox-step-label">{label}</span>
                </li>
              ))}
            </ol>
            {view.phase === "error" && view.errorMessage !== "" && (
              <p className="varnox-modal-error varnox-selectable" role="alert">
                {view.errorMessage}
              </p>
            )}
            {finished ? (
              <div className="varnox-modal-footer">
                <button type="button" data-autofocus className="varnox-modal-close" onClick={onClose}>
                  {translate("close")}
                </button>
              </div>
            ) : (
              <div className="varnox-modal-dots" aria-hidden>
                <span className="varnox-spinner varnox-spinner-dots varnox-spinner-sm">
                  <span />
                  <span />
                  <span />
                </span>
              </div>
            )}
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

function StepMarker({ mark, reduced }: { mark: StepMark; reduced: boolean }) {
  if (mark === "done") return <span className="varnox-step-marker" data-mark="done"><Check size={16} strokeWidth={2.5} aria-hidden /></span>;
  if (mark === "error") return <span className="varnox-step-marker" data-mark="error"><X size={16} strokeWidth={2.5} aria-hidden /></span>;
  if (mark === "active")
    return (
      <span className="varnox-step-marker" data-mark="active">
        <motion.span
          className="varnox-step-core"
          animate={reduced ? undefined : { opacity: [0.7, 1, 0.7] }}
          transition={{ duration: 1.8, repeat: Infinity }}
        />
      </span>
    );
  return <span className="varnox-step-marker" data-mark="idle" />;
}
