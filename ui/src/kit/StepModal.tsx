// A modal that walks through a few steps (the occupied-port repair, the
// deep-link apply flow): a title, a rail of step markers, dots while it runs,
// and once it has finished a badge and a Close button.
import { Check, X } from "lucide-react";
import { m, useReducedMotion } from "motion/react";
import type { ReactNode } from "react";
import { translate } from "../texts";
import { Modal } from "./Modal";
import { Spinner } from "./Spinner";
import type { StepMark, StepOutcome, StepView } from "./stepMarks";

export interface StepModalProps {
  open: boolean;
  /** The layer's data-testid and data-phase, which tests and observers read. */
  testId: string;
  phase: string | null;
  title: string;
  labels: string[];
  marks: StepView[];
  /** Set once the sequence has finished: the badge and the Close button show. */
  outcome: StepOutcome;
  onClose: () => void;
  /** While running, a Cancel button (and Escape) call this; absent, the sequence cannot be cancelled. */
  onCancel?: () => void;
  /** Shown between the title and the steps. */
  header?: ReactNode;
  /** Shown below the steps. */
  children?: ReactNode;
  /** Announce the progress to screen readers. */
  live?: boolean;
}

export function StepModal({ open, testId, phase, title, labels, marks, outcome, onClose, onCancel, header, children, live }: StepModalProps) {
  const reduced = !!useReducedMotion();
  const finished = outcome !== null;
  return (
    <Modal
      open={open}
      // Escape closes a finished sequence or cancels one that may be; the backdrop never does.
      onClose={() => (finished ? onClose() : onCancel?.())}
      backdropCloses={false}
      front
      layerAttributes={{ "data-testid": testId, "data-phase": phase ?? undefined }}
      className="varnox-modal-card"
      label={title}
      live={live}
    >
      {finished && (
        <div className="varnox-modal-badge" data-tone={outcome} aria-hidden>
          {outcome === "error" ? <X size={24} /> : <Check size={24} />}
        </div>
      )}
      <h2 className="varnox-modal-title">{title}</h2>
      {header}
      <ol className="varnox-steps">
        {labels.map((label, i) => (
          <li key={i} className="varnox-step" data-mark={marks[i].mark}>
            <div className="varnox-step-track">
              <StepMarker mark={marks[i].mark} reduced={reduced} />
              {i < labels.length - 1 && (
                <div className="varnox-step-rail">
                  <m.div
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
      {children}
      {finished ? (
        <div className="varnox-modal-footer">
          <button type="button" data-autofocus className="varnox-modal-close" data-tone={outcome} onClick={onClose}>
            {translate("close")}
          </button>
        </div>
      ) : (
        <>
          <div className="varnox-modal-dots" aria-hidden>
            <Spinner kind="dots" size="sm" />
          </div>
          {onCancel && (
            <div className="varnox-modal-footer">
              <button type="button" className="varnox-modal-close" data-action="cancel" onClick={onCancel}>
                {translate("cancel")}
              </button>
            </div>
          )}
        </>
      )}
    </Modal>
  );
}

function StepMarker({ mark, reduced }: { mark: StepMark; reduced: boolean }) {
  return (
    <span className="varnox-step-marker" data-mark={mark}>
      {mark === "done" && <Check size={16} strokeWidth={2.5} aria-hidden />}
      {mark === "error" && <X size={16} strokeWidth={2.5} aria-hidden />}
      {mark === "active" && (
        <m.span
          className="varnox-step-core"
          animate={reduced ? undefined : { opacity: [0.7, 1, 0.7] }}
          transition={{ duration: 1.8, repeat: Infinity }}
        />
      )}
    </span>
  );
}
