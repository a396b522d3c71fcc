import { Cpu, Server } from "lucide-react";
import { useCallback, useEffect, useState } from "react";
import { toast } from "sonner";
import { ServiceControl } from "../../engine";
import { RadioList, SettingsRow, SettingsSheet, TextField } from "../../kit";
import { getEnableBypassRouter, getProxyMode, getProxyPort, setProxyMode, setProxyPort, type ProxyMode } from "../../settings";
import { useEngineStateContext } from "../../shell/engineContext";
import { translate } from "../../texts";

const PURPLE = "#af52de";

/** Window event telling the LAN row the new proxy port (detail: the port as a number). */
export const PROXY_PORT_CHANGED_EVENT = "varnox-proxy-port-changed";

const MODE_LABELS: Record<ProxyMode, string> = { tun: "tun_mode", system: "proxy_mode_system", manual: "proxy_mode_manual" };

/** The field keeps decimal digits only. */
export function portDigits(text: string): string {
  return text.replace(/[^0-9]/g, "");
}

/** The port a text names: trimmed and read as a number, an integer from 1 to 65535; else null. */
export function portOf(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const value = Number(trimmed);
  return Number.isInteger(value) && value >= 1 && value <= 65535 ? value : null;
}

/** Engine states in which a core is, or is about to be, listening on the saved port. */
function engineHoldsPort(kind: string): boolean {
  return kind === "running" || kind === "starting";
}

export function ProxyModeRow() {
  const engine = useEngineStateContext();
  const [savedMode, setSavedMode] = useState<ProxyMode>("system");
  const [savedPort, setSavedPort] = useState(6789);
  const [bypass, setBypass] = useState(false);
  const [mode, setMode] = useState<ProxyMode>("system");
  const [portText, setPortText] = useState("6789");
  const [open, setOpen] = useState(false);
  const [saving, setSaving] = useState(false);

  const load = useCallback(async () => {
    const [m, p, b] = await Promise.all([
      getProxyMode(),
      getProxyPort().catch(() => 6789),
      getEnableBypassRouter().catch(() => false),
    ]);
    setSavedMode(m);
    setSavedPort(p);
    setBypass(b);
    return { mode: m, port: p };
  }, []);

  useEffect(() => {
    load().catch((error: unknown) => console.error("Failed to load proxy settings:", error));
  }, [load]);

  const openSheet = async () => {
    try {
      const saved = await load();
      setMode(saved.mode);
      setPortText(String(saved.port));
    } catch (error) {
      console.error("Failed to load proxy settings:", error);
      setMode(savedMode);
      setPortText(String(savedPort));
    }
    setOpen(true);
  };

  const port = portOf(portText);
  const fieldError = portText.trim() !== "" && port === null ? translate("proxy_port_invalid") : undefined;

  const save = async () => {
    if (saving) return;
    if (port === null) {
      toast.error(translate("proxy_port_invalid"));
      return;
    }
    const modeChanged = mode !== savedMode;
    // Compared as numbers: "0080" names the same port as 80.
    const portChanged = port !== savedPort;
    if (!modeChanged && !portChanged) {
      setOpen(false);
      return;
    }
    // A starting core is about to listen on the old port: it is stopped as a running one is.
    const stopFirst = engineHoldsPort(engine.kind);
    setSaving(true);
    const change = (async () => {
      if (stopFirst) await ServiceControl.stop();
      if (modeChanged) await setProxyMode(mode);
      if (portChanged) {
        await setProxyPort(port);
        window.dispatchEvent(new CustomEvent<number>(PROXY_PORT_CHANGED_EVENT, { detail: port }));
      }
      setSavedMode(mode);
      setSavedPort(port);
    })();
    try {
      if (stopFirst) {
        toast.promise(change, {
          loading: translate("please_wait_releasing_resources"),
          success: translate("proxy_mode_saved_stop_vpn"),
          error: translate("proxy_mode_save_failed"),
        });
        await change;
      } else {
        await change;
        toast.success(translate("proxy_mode_saved"));
      }
      setOpen(false);
    } catch (error) {
      console.error("Failed to save proxy settings:", error);
      toast.error(translate("proxy_mode_save_failed"));
    } finally {
      setSaving(false);
    }
  };

  const Icon = bypass ? Server : Cpu;
  return (
    <>
      <SettingsRow
        rowId="proxy-mode"
        icon={<Icon size={16} aria-hidden />}
        iconColor={PURPLE}
        title={translate("proxy_mode")}
        subtitle={`${translate("proxy_port")} ${savedPort}`}
        badge={translate(MODE_LABELS[savedMode])}
        onPress={() => void openSheet()}
      />
      <SettingsSheet
        open={open}
        onClose={() => !saving && setOpen(false)}
        title={translate("proxy_mode")}
        confirmLabel={translate("save")}
        onConfirm={() => void save()}
        confirmDisabled={port === null}
        confirmBusy={saving}
      >
        <div className="flex flex-col gap-2">
          <h3 className="varnox-section-title" style={{ marginTop: 0 }}>
            {translate("mode")}
          </h3>
          <RadioList<ProxyMode>
            label={translate("mode")}
            value={mode}
            onChange={setMode}
            options={[
              { key: "tun", label: translate("tun_mode"), sublabel: translate("tun_mode_desc") },
              { key: "system", label: translate("proxy_mode_system"), sublabel: translate("proxy_mode_system_desc") },
              { key: "manual", label: translate("proxy_mode_manual"), sublabel: translate("proxy_mode_manual_desc") },
            ]}
          />
          <hr className="my-2 border-0 border-t" style={{ borderColor: "var(--varnox-separator)" }} />
          <h3 className="varnox-section-title" style={{ marginTop: 0 }}>
            {translate("proxy_port")}
          </h3>
          <TextField
            value={portText}
            onChange={(text) => setPortText(portDigits(text))}
            placeholder="6789"
            label={translate("proxy_port")}
            mono
            error={fieldError}
            onSubmit={() => void save()}
          />
        </div>
      </SettingsSheet>
    </>
  );
}
