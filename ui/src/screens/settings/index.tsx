import { GitBranch, Globe, Info, Power, Router, Zap } from "lucide-react";
import { useEffect, useState } from "react";
import { toast } from "sonner";
import { getAppVersion, getLanIp } from "../../backend/commands";
import { rebuildAndReload, ServiceControl, showErrorDialog } from "../../engine";
import { SettingsRow, SettingsSheet, ToggleRow, toastSaveFailure } from "../../kit";
import { autostart, emit } from "../../platform";
import { getAllowLan, getAutoConnect, getProxyPort, setAllowLan, setAutoConnect, setLanguage } from "../../settings";
import { useAppContext } from "../../shell/contexts";
import { useEngineStateContext } from "../../shell/engineContext";
import { currentLanguage, reloadLanguage, translate } from "../../texts";
import { AboutSheet } from "./AboutSheet";
import { PROXY_PORT_CHANGED_EVENT, ProxyModeRow } from "./ProxyModeRow";
import { UpdateRow } from "./UpdateRow";

const PURPLE = "#af52de";
const ORANGE = "#ff9500";
const BLUE = "#007aff";
const ICON = 16;

function AutostartRow() {
  const [open, setOpen] = useState(false);
  const [enabled, setEnabled] = useState(false);
  const [autoConnect, setAutoConnectState] = useState(false);

  useEffect(() => {
    // Read at mount and again each time the sheet opens.
    let alive = true;
    void (async () => {
      try {
        const on = await autostart.isEnabled();
        if (alive) setEnabled(on);
      } catch (error) {
        console.error("检查自动启动状态失败:", error);
        toast.error(translate("auto_start_failed"));
      }
      try {
        const on = await getAutoConnect();
        if (alive) setAutoConnectState(on);
      } catch (error) {
        console.error("Failed to load auto connect state:", error);
      }
    })();
    return () => {
      alive = false;
    };
  }, [open]);

  const toggleAutostart = async (next: boolean) => {
    setEnabled(next);
    try {
      if (next) await autostart.enable();
      else await autostart.disable();
    } catch (error) {
      setEnabled(!next);
      console.error("切换自动启动设置失败:", error);
      toast.error(translate("auto_start_failed_1"));
    }
  };

  const toggleAutoConnect = async (next: boolean) => {
    setAutoConnectState(next);
    try {
      await setAutoConnect(next);
    } catch (error) {
      setAutoConnectState(!next);
      console.error("Failed to save auto connect state:", error);
      toast.error(translate("auto_connect_failed"));
    }
  };

  return (
    <>
      <SettingsRow
        rowId="autostart"
        icon={<Power size={ICON} aria-hidden />}
        iconColor={ORANGE}
        title={translate("auto_start")}
        subtitle={translate("auto_start_desc")}
        badge={translate(enabled ? "on" : "off")}
        onPress={() => setOpen(true)}
      />
      <SettingsSheet open={open} onClose={() => setOpen(false)} title={translate("auto_start")}>
        <div className="varnox-grouped-card varnox-grouped-list">
          <ToggleRow
            rowId="autostart-switch"
            icon={<Power size={ICON} aria-hidden />}
            iconColor={ORANGE}
            title={translate("auto_start")}
            subtitle={translate("auto_start_desc")}
            checked={enabled}
            onChange={(next) => void toggleAutostart(next)}
          />
          <ToggleRow
            rowId="auto-connect"
            icon={<Zap size={ICON} aria-hidden />}
            iconColor={ORANGE}
            title={translate("auto_connect")}
            subtitle={translate("auto_connect_desc")}
            checked={autoConnect}
            onChange={(next) => void toggleAutoConnect(next)}
          />
        </div>
      </SettingsSheet>
    </>
  );
}

/** An address from which other machines of the LAN can reach this one. */
function isLanAddress(address: string): boolean {
  return address !== "" && address !== "127.0.0.1";
}

function LanRow() {
  const engineKind = useEngineStateContext().kind;
  const [on, setOn] = useState(false);
  const [address, setAddress] = useState("127.0.0.1");
  const [port, setPort] = useState(6789);

  useEffect(() => {
    let alive = true;
    getAllowLan().then(
      (flag) => alive && setOn(flag),
      (error) => console.error("Failed to load tun state:", error),
    );
    getLanIp().then(
      (ip) => alive && setAddress(ip),
      (error) => {
        console.error("Failed to get LAN IP:", error);
        if (alive) setAddress("127.0.0.1");
      },
    );
    getProxyPort().then(
      (value) => alive && setPort(value),
      () => alive && setPort(6789),
    );
    const onPortChanged = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (typeof detail === "number" && Number.isInteger(detail)) setPort(detail);
    };
    window.addEventListener(PROXY_PORT_CHANGED_EVENT, onPortChanged);
    return () => {
      alive = false;
      window.removeEventListener(PROXY_PORT_CHANGED_EVENT, onPortChanged);
    };
  }, []);

  const toggle = async () => {
    const next = !on;
    // Withdrawing the exposure needs no address: an offline user must be able to turn it off.
    if (next && !isLanAddress(address)) {
      await showErrorDialog(translate("cannot_open_lan_connection"), translate("error"));
      return;
    }
    try {
      await setAllowLan(next);
    } catch (error) {
      console.error("Failed to save LAN access:", error);
      toastSaveFailure(error);
      return;
    }
    setOn(next);
    if (engineKind === "running" || engineKind === "starting") {
      // A reload that fails puts the flag and config.json back as the core runs them.
      if (!(await rebuildAndReload(() => setAllowLan(!next)))) setOn(!next);
      return;
    }
    // An idle core takes the new file at its next start.
    await ServiceControl.syncConfig();
  };

  return (
    <ToggleRow
      rowId="lan"
      icon={<Router size={ICON} aria-hidden />}
      iconColor={PURPLE}
      title={translate("allow_lan_connection")}
      subtitle={
        <span className="tabular-nums" data-lan-address>
          {/* A machine without a LAN address answers "": show where the proxy does listen, not a bare ":port". */}
          {address === "" ? "127.0.0.1" : address}:{port}
        </span>
      }
      checked={on}
      onChange={() => void toggle()}
    />
  );
}

function LanguageRow() {
  const { handleLanguageChange } = useAppContext();
  const [zh, setZh] = useState(currentLanguage() === "zh");
  const toggle = async () => {
    const next = zh ? "en" : "zh";
    setZh(!zh);
    try {
      await setLanguage(next);
      await reloadLanguage();
      emit("status-changed").catch(() => {});
      handleLanguageChange(next);
    } catch (error) {
      console.error("Failed to switch language:", error);
      setZh(zh);
      toastSaveFailure(error);
    }
  };
  return (
    <ToggleRow
      rowId="language"
      icon={<Globe size={ICON} aria-hidden />}
      iconColor={PURPLE}
      title={translate("language")}
      subtitle={translate("language_description")}
      checked={zh}
      onChange={() => void toggle()}
    />
  );
}

export default function SettingsScreen() {
  const { setActiveScreen } = useAppContext();
  const [aboutOpen, setAboutOpen] = useState(false);
  const [version, setVersion] = useState("");

  useEffect(() => {
    getAppVersion().then(setVersion, (error) => console.error("Error fetching version:", error));
  }, []);

  return (
    <div className="varnox-scrollpage" style={aboutOpen ? { overflow: "hidden" } : undefined}>
      <div className="varnox-page-inner flex flex-col gap-4">
        <h1 className="px-1 pt-2 text-[22px] font-semibold">{translate("settings")}</h1>
        <section className="varnox-grouped-card" aria-label={translate("settings")}>
          <AutostartRow />
          <LanRow />
          <ProxyModeRow />
          <LanguageRow />
        </section>
        <section className="varnox-grouped-card">
          <SettingsRow
            rowId="router-settings"
            icon={<GitBranch size={ICON} aria-hidden />}
            iconColor={BLUE}
            title={translate("router_settings", "Router Settings")}
            onPress={() => setActiveScreen("router_settings")}
          />
          <UpdateRow />
          <SettingsRow rowId="about" icon={<Info size={ICON} aria-hidden />} iconColor={BLUE} title={translate("about")} onPress={() => setAboutOpen(true)} />
        </section>
        <footer className="mt-6 pb-2 text-center text-[11px]" style={{ color: "var(--varnox-label-tertiary)" }} data-footer>
          {translate("version")} {version}
        </footer>
      </div>
      <AboutSheet open={aboutOpen} onClose={() => setAboutOpen(false)} />
    </div>
  );
}
