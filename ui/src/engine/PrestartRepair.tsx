// The orphan-process repair modal: runs its sequence once each time it
// becomes visible, shows the three steps, and calls onSuccess when the port
// was freed. Close (once finished) dismisses it without a start.
import { useEffect, useRef, useState } from "react";
import { StepModal } from "../kit";
import { translate } from "../texts";
import { runRepairSequence, stepMarks, type RepairPhase } from "./serviceActions";

export interface PrestartRepairProps {
  visible: boolean;
  orphanPids: number[];
  onSuccess: () => void;
  onClose: () => void;
}

const STEP_KEYS = ["prestart_detecting", "prestart_killing", "prestart_verifying"] as const;

export function PrestartRepair({ visible, orphanPids, onSuccess, onClose }: PrestartRepairProps) {
  const [phase, setPhase] = useState<RepairPhase>("detecting");
  const [reached, setReached] = useState(0);
  const ran = useRef(false);
  const success = useRef(onSuccess);
  success.current = onSuccess;
  const finished = phase === "success" || phase === "failed";

  useEffect(() => {
    if (!visible) {
      ran.current = false;
      setPhase("detecting");
      setReached(0);
      return;
    }
    if (ran.current) return;
    ran.current = true;
    let alive = true;
    void runRepairSequence(
      (next, index) => {
        setPhase(next);
        setReached(index);
      },
      () => alive,
    ).then((ok) => {
      if (ok && alive) success.current();
    });
    return () => {
      alive = false;
    };
  }, [visible]);

  const title =
    phase === "failed" ? translate("prestart_failed") : phase === "success" ? translate("prestart_success") : translate("prestart_repair_title");

  return (
    <StepModal
      open={visible}
      testId="prestart-repair"
      phase={phase}
      title={title}
      labels={STEP_KEYS.map((key) => translate(key))}
      marks={stepMarks(phase, reached)}
      outcome={phase === "success" ? "success" : phase === "failed" ? "error" : null}
      onClose={onClose}
      header={
        !finished &&
        orphanPids.length > 0 && (
          <div className="varnox-modal-chips">
            {orphanPids.map((pid) => (
              <span key={pid} className="varnox-modal-chip">
                {`${translate("prestart_pid_label")} ${pid}`}
              </span>
            ))}
          </div>
        )
      }
    />
  );
}
