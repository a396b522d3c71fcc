// The orphan-process repair modal: runs its sequence once each time it
// becomes visible, shows the three steps, and calls onSuccess when the port
// was freed. Close (once finished) dismisses it without a start.
import { Check, X } from "lucide-react";
import { motion, AnimatePresence, useReducedMotion } from "motion/react";
import { useEffect, useRef, useState } from "react";
import { useFocusTrap } from "../kit";
import { translate } from "../texts";
import { runRepairSequence, stepMarks, type RepairPhase } from "./serviceActions";

export interface PrestartRepairProps {
  visible: boolean;
  orphanPids: number[];
  onSuccess: () => void;
  onClose: () => void;
}

const STEP_KEYS = ["prestart_detecting", "prestart_killing", "prestart_verifying"] as const;
const EASE = [0.32, 0.72, 0, 1] as const;

export function PrestartRepair({ visible, orphanPids, onSuccess, onClose }: PrestartRepairProps) {
  const [phase, setPhase] = useState<RepairPhase>("detecting");
  const [reached, setReached] = useState(0);
  const ran = useRef(false);
  const success = useRef(onSuccess);
  success.current = onSuccess;
  const card = useRef<HTMLDivElement>(null);
  const reduced = useReducedMotion();
  const finished = phase === "success" || phase === "failed";
  useFocusTrap(card, visible, () => finished && onClose());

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
  const marks = stepMarks(phase, reached);

  return (
    <AnimatePresence>
      {visible && (
        <motion.div
          className="varnox-repair-layer"
          data-testid="prestart-repair"
          data-phase={phase}
          initial={{ opacity: 0 }}
          animate={{ opacity: 1 }}
          exit={{ opacity: 0 }}
          transition={{ duration: reduced ? 0 : 0.18 }}
          style={{
            position: "fixed",
            inset: 0,
            zIndex: 60,
            display: "flex",
            alignItems: "center",
            justifyContent: "center",
            background: "rgba(15, 23, 42, 0.38)",
            backdropFilter: "blur(6px)",
          }}
        >
          <motion.div
            ref={card}
            role="dialog"
            aria-modal="true"
            aria-label={title}
            tabIndex={-1}
            initial={reduced ? false : { scale: 0.92, y: 8, opacity: 0 }}
            animate={{ scale: 1, y: 0, opacity: 1 }}
            exit={reduced ? { opacity: 0 } : { scale: 0.94, y: 4, opacity: 0 }}
            transition={{ duration: reduced ? 0 : 0.22, ease: EASE }}
            style={{
              width: "calc(100% - 32px)",
              maxWidth: 290,
              borderRadius: 14,
              background: "var(--varnox-card)",
              color: "var(--varnox-label)",
              padding: "20px 16px 0",
              display: "flex",
              flexDirection: "column",
              alignItems: "center",
              gap: 12,
            }}
          >
            {finished && (
              <div
                aria-hidden="true"
                style={{
                  width: 44,
                  height: 44,
                  borderRadius: 12,
                  display: "flex",
                  alignItems: "center",
                  justifyContent: "center",
                  background: phase === "failed" ? "rgba(255, 59, 48, 0.1)" : "rgba(52, 199, 89, 0.12)",
                  color: phase === "failed" ? "#FF3B30" : "#34C759",
                }}
              >
                {phase === "failed" ? <X size={24} /> : <Check size={24} />}
              </div>
            )}
            <h2 style={{ fontSize: 16, fontWeight: 600, textAlign: "center", margin: 0 }}>{title}</h2>
            {!finished && orphanPids.length > 0 && (
              <div style={{ display: "flex", flexWrap: "wrap", gap: 4, justifyContent: "center" }}>
                {orphanPids.map((pid) => (
                  <span
                    key={pid}
                    style={{ fontSize: 11, borderRadius: 999, padding: "2px 8px", background: "var(--varnox-fill)" }}
                  >
                    {`${translate("prestart_pid_label")} ${pid}`}
                  </span>
                ))}
              </div>
            )}
            <ol style={{ listStyle: "none", margin: 0, padding: 0, alignSelf: "stretch" }}>
              {STEP_KEYS.map((key, i) => (
                <Step key={key} label={translate(key)} mark={marks[i].mark} fill={marks[i].fill} last={i === 2} reduced={!!reduced} />
              ))}
            </ol>
            {finished ? (
              <div style={{ alignSelf: "stretch", borderTop: "0.5px solid var(--varnox-separator)", margin: "0 -16px" }}>
                <button
                  type="button"
                  data-autofocus
                  onClick={onClose}
                  style={{
                    width: "100%",
                    height: 44,
                    background: "transparent",
                    border: 0,
                    fontSize: 16,
                    color: phase === "failed" ? "var(--varnox-red)" : "var(--varnox-blue)",
                    cursor: "pointer",
                  }}
                >
                  {translate("close")}
                </button>
              </div>
            ) : (
              <div aria-hidden="true" style={{ display: "flex", gap: 4, height: 44, alignItems: "center" }}>
                {[0, 1, 2].map((i) => (
                  <motion.span
                    key={i}
                    style={{ width: 4, height: 4, borderRadius: 2, background: "var(--varnox-label-tertiary)" }}
                    animate={reduced ? undefined : { opacity: [0.3, 1, 0.3] }}
                    transition={{ duration: 1.2, repeat: Infinity, delay: i * 0.2 }}
                  />
                ))}
              </div>
            )}
          </motion.div>
        </motion.div>
      )}
    </AnimatePresence>
  );
}

function Step({ label, mark, fill, last, reduced }: { label: string; mark: string; fill: number; last: boolean; reduced: boolean }) {
  const colour =
    mark === "error"
      ? "var(--varnox-red)"
      : mark === "active"
        ? "var(--varnox-label)"
        : mark === "done"
          ? "var(--varnox-label-secondary)"
          : "var(--varnox-label-tertiary)";
  return (
    <li data-mark={mark} style={{ display: "flex", gap: 10, minHeight: 38 }}>
      <div style={{ display: "flex", flexDirection: "column", alignItems: "center", width: 20 }}>
        <Marker mark={mark} reduced={reduced} />
        {!last && (
          <div style={{ width: 1.5, height: 18, background: "var(--varnox-fill-strong)", position: "relative", overflow: "hidden" }}>
            <motion.div
              style={{ position: "absolute", left: 0, right: 0, top: 0, background: "var(--varnox-blue)" }}
              animate={{ height: `${fill * 100}%` }}
              transition={{ duration: reduced ? 0 : 0.4 }}
            />
          </div>
        )}
      </div>
      <span style={{ fontSize: 14, lineHeight: "20px", color: colour, fontWeight: mark === "active" ? 500 : 400 }}>{label}</span>
    </li>
  );
}

function Marker({ mark, reduced }: { mark: string; reduced: boolean }) {
  const base = { width: 20, height: 20, borderRadius: 10, display: "flex", alignItems: "center", justifyContent: "center" } as const;
  if (mark === "done") return <span style={{ ...base, color: "var(--varnox-blue)" }}><Check size={16} /></span>;
  if (mark === "error") return <span style={{ ...base, color: "var(--varnox-red)" }}><X size={16} /></span>;
  if (mark === "active")
    return (
      <span style={{ ...base, background: "var(--varnox-blue)" }}>
        <motion.span
          style={{ width: 8, height: 8, borderRadius: 4, background: "#fff" }}
          animate={reduced ? undefined : { opacity: [0.7, 1, 0.7] }}
          transition={{ duration: 1.8, repeat: Infinity }}
        />
      </span>
    );
  return <span style={{ ...base, background: "#fff", boxShadow: "inset 0 0 0 1.5px var(--varnox-neutral)" }} />;
}
