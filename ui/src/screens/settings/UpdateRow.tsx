import { Check, ChevronRight, CloudCheck, CloudDownload, CloudUpload } from "lucide-react";
import { useState } from "react";
import { showErrorDialog } from "../../engine";
import { dialog } from "../../platform";
import { translate } from "../../texts";
import { askAndInstall } from "../../updater/askAndInstall";
import { useUpdate, type UpdateContextValue } from "../../updater/UpdateProvider";

export type UpdatePhase = "idle" | "available" | "downloading" | "ready";

export function updatePhase({ updateInfo, downloadComplete, downloading }: Pick<UpdateContextValue, "updateInfo" | "downloadComplete" | "downloading">): UpdatePhase {
  if (downloadComplete && updateInfo) return "ready";
  if (downloading) return "downloading";
  if (updateInfo) return "available";
  return "idle";
}

const GREY = "#8e8e93";
const BLUE = "var(--varnox-blue)";
const GREEN = "#34C759";

function PhaseIcon({ phase }: { phase: UpdatePhase }) {
  const [Icon, color, share] =
    phase === "ready" ? [CloudCheck, GREEN, 12] : phase === "idle" ? [CloudUpload, GREY, 12] : [CloudDownload, BLUE, 10];
  return (
    <span
      className="grid flex-none place-items-center"
      style={{ width: 28, height: 28, borderRadius: 8, color, background: `color-mix(in srgb, ${color} ${share}%, transparent)` }}
      aria-hidden
    >
      <Icon size={16} />
    </span>
  );
}

export function UpdateRow() {
  const update = useUpdate();
  const [busy, setBusy] = useState(false);
  const phase = updatePhase(update);
  const version = update.updateInfo?.version ?? "";
  const paused = update.signatureThrottleUntil > Date.now();
  const disabled = (busy && phase === "idle") || (paused && phase !== "ready");
  const percent = Math.round(update.downloadProgress);

  const press = async () => {
    if (busy || disabled) return;
    setBusy(true);
    try {
      if (phase === "ready" && update.updateInfo) {
        try {
          await askAndInstall(update.updateInfo);
        } catch (error) {
          console.error("Installation error:", error);
          await showErrorDialog(translate("update_install_failed"), translate("error"));
        }
      } else if (phase !== "downloading") {
        const { update: found, failure } = await update.checkForUpdate();
        if (failure !== null) {
          await showErrorDialog(`${translate("update_check_failed")}\n${failure}`, translate("update"));
        } else if (found === null) {
          await dialog.message(translate("no_update_available"), { title: translate("update"), kind: "info" });
        }
      }
    } catch (error) {
      console.error("Error during update:", error);
    } finally {
      setBusy(false);
    }
  };

  const title =
    phase === "ready"
      ? translate("install_new_update")
      : phase === "downloading"
        ? translate("downloading")
        : phase === "available"
          ? translate("update_available", "Update available")
          : translate("update", "Update");
  const subtitle = phase === "idle" ? "" : phase === "ready" ? translate("update_ready_hint", { version }, `v${version} ready to install`) : `v${version}`;

  return (
    <button
      type="button"
      className="varnox-row relative overflow-hidden"
      data-row="update"
      data-phase={phase}
      aria-disabled={disabled || undefined}
      aria-busy={busy || phase === "downloading" || undefined}
      style={disabled ? { opacity: 0.5 } : undefined}
      onClick={() => void press()}
    >
      <PhaseIcon phase={phase} />
      <span className="varnox-row-text">
        <span className="varnox-row-title">{title}</span>
        {subtitle !== "" && <span className="varnox-row-subtitle">{subtitle}</span>}
      </span>
      {phase === "available" && (
        <span className="rounded-full px-1.5 py-px text-[10px] font-semibold text-white" style={{ background: "var(--varnox-fixed-red)" }}>
          NEW
        </span>
      )}
      {phase === "downloading" && (
        <span className="text-[13px] font-medium tabular-nums" style={{ color: BLUE }}>
          {percent}%
        </span>
      )}
      {phase === "ready" && <Check size={15} strokeWidth={2.5} color={GREEN} aria-hidden />}
      {phase !== "downloading" && <ChevronRight className="varnox-row-chevron" size={13} strokeWidth={2.5} aria-hidden />}
      {phase === "downloading" && (
        <span className="absolute right-0 bottom-0 left-0 h-[2px]" aria-hidden>
          <span
            className="block h-full transition-[width] duration-300 ease-out"
            style={{ width: `${Math.min(100, Math.max(0, percent))}%`, background: BLUE }}
          />
        </span>
      )}
    </button>
  );
}
