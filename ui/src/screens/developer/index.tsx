import { Binoculars, EthernetPort, FileInput, GitBranch, Hammer, Moon, Server, ShieldCheck, ShieldEllipsis, Sun, SunMoon, Tag, Wrench } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { toast } from "sonner";
import { createWindow, engineEnsureInstalled, engineProbe } from "../../backend/commands";
import { ServiceControl } from "../../engine";
import { RadioList, SettingsRow, SettingsSheet, TextField, ToggleRow } from "../../kit";
import { errorText } from "../../platform";
import {
  getDeveloperToggle,
  getDirectDns,
  getEnableBypassRouter,
  getShowNodeProtocol,
  getStageVersion,
  getSupportLocalFile,
  getTunStack,
  getUseDhcp,
  getUserAgentSetting,
  setDeveloperToggle,
  setDirectDns,
  setShowNodeProtocol,
  setStageVersion,
  setSupportLocalFile,
  setTunStack,
  setUseDhcp,
  setUserAgentSetting,
  type StageVersion,
  type ThemePref,
  type TunStack,
} from "../../settings";
import { useTheme } from "../../shell/ThemeContext";
import { LOG_WINDOW_TAG } from "../../shell/windowTag";
import { translate } from "../../texts";
import { useUpdate } from "../../updater/UpdateProvider";
import { isIpAddress } from "../../utils/valueForms";

const PURPLE = "#5856D6";
const GREEN = "#34C759";
const TEAL = "#30B0C7";
const ORANGE = "#FF9500";
const ICON = 16;
/** How often the DHCP row and the update-stage row look again while the screen is shown. */
export const DEVELOPER_POLL_MS = 500;

// ---- switches ----

interface FlagRowProps {
  rowId: string;
  icon: ReactNode;
  title: string;
  subtitle: string;
  read: () => Promise<boolean>;
  write: (on: boolean) => Promise<unknown>;
  readWarning: string;
  writeError: string;
}

/** A switch that reads its setting once and stores each flip; a failed write keeps the user's position. */
function FlagRow({ rowId, icon, title, subtitle, read, write, readWarning, writeError }: FlagRowProps) {
  const [on, setOn] = useState(false);
  useEffect(() => {
    let alive = true;
    read().then(
      (value) => alive && setOn(value),
      () => console.warn(readWarning),
    );
    return () => {
      alive = false;
    };
  }, [read, readWarning]);
  return (
    <ToggleRow
      rowId={rowId}
      icon={icon}
      iconColor={PURPLE}
      title={title}
      subtitle={subtitle}
      checked={on}
      onChange={(next) => {
        setOn(next);
        write(next).catch((error: unknown) => console.error(writeError, error));
      }}
    />
  );
}

/**
 * DHCP: read at once and every 500 ms (another window or the tray may change
 * it), hidden while the bypass-router mode is on. A read is skipped while a
 * write is pending, so a read that began before the write cannot put the old
 * value back over the user's flip.
 */
function DhcpRow({ onChange }: { onChange: (on: boolean) => void }) {
  const [on, setOn] = useState(false);
  const [bypass, setBypass] = useState(false);
  const pending = useRef(0);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(() => {
    let alive = true;
    const read = async () => {
      if (pending.current > 0) return;
      const started = pending.current;
      const [dhcp, router] = await Promise.all([
        getUseDhcp().catch(() => {
          console.warn("Error loading DHCP state, defaulting to false.");
          return false;
        }),
        getEnableBypassRouter().catch(() => false),
      ]);
      // A flip made while this read was in flight wins over what it read.
      if (!alive || pending.current > 0 || started !== pending.current) return;
      setOn(dhcp);
      setBypass(router);
      onChangeRef.current(dhcp);
    };
    void read();
    const timer = setInterval(() => void read(), DEVELOPER_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  const toggle = async (next: boolean) => {
    pending.current++;
    setOn(next);
    onChangeRef.current(next);
    try {
      await setUseDhcp(next);
      if (await ServiceControl.is_running()) {
        await ServiceControl.syncConfig();
        await ServiceControl.reload(1000);
      }
    } catch (error) {
      console.error("Failed to toggle DHCP:", error);
    } finally {
      pending.current--;
    }
  };

  if (bypass) return null;
  return (
    <ToggleRow
      rowId="dhcp"
      icon={<EthernetPort size={ICON} aria-hidden />}
      iconColor={PURPLE}
      title={translate("use_dhcp")}
      subtitle={translate("use_dhcp_desc")}
      checked={on}
      onChange={(next) => void toggle(next)}
    />
  );
}

// ---- appearance ----

function AppearanceRow() {
  const { pref, setPref } = useTheme();
  const [open, setOpen] = useState(false);
  const icon = pref === "light" ? <Sun size={ICON} aria-hidden /> : pref === "dark" ? <Moon size={ICON} aria-hidden /> : <SunMoon size={ICON} aria-hidden />;
  return (
    <>
      <SettingsRow
        rowId="appearance"
        icon={icon}
        iconColor={PURPLE}
        title={translate("appearance")}
        subtitle={translate("appearance_desc")}
        badge={translate(`theme_${pref}`)}
        onPress={() => setOpen(true)}
      />
      <SettingsSheet open={open} onClose={() => setOpen(false)} title={translate("appearance")}>
        <RadioList<ThemePref>
          label={translate("appearance")}
          value={pref}
          onChange={(next) => {
            setPref(next);
            setOpen(false);
          }}
          options={[
            { key: "system", label: translate("theme_system") },
            { key: "light", label: translate("theme_light") },
            { key: "dark", label: translate("theme_dark") },
          ]}
        />
      </SettingsSheet>
    </>
  );
}

// ---- update stage ----

/** A text holding "{{flag}}", with `flag` drawn in its place (the languages put it at different places). */
function noteAround(text: string, flag: ReactNode): ReactNode {
  const [before, after = ""] = text.split(/\{\{\s*flag\s*\}\}/);
  return (
    <>
      {before}
      {flag}
      {after}
    </>
  );
}

/** The developer channel is offered only while the page's local storage says allowDev=true. */
function devAllowed(): boolean {
  try {
    return window.localStorage.getItem("allowDev") === "true";
  } catch {
    return false;
  }
}

function UpdateStageRow() {
  const { triggerImmediateCheck } = useUpdate();
  const [stage, setStage] = useState<StageVersion>("stable");
  const [chosen, setChosen] = useState<StageVersion>("stable");
  const [open, setOpen] = useState(false);
  const [allowDev, setAllowDev] = useState(devAllowed);

  useEffect(() => {
    let alive = true;
    getStageVersion().then(
      (value) => alive && setStage(value),
      () => console.warn("Error loading stage version, using stable."),
    );
    const timer = setInterval(() => setAllowDev(devAllowed()), DEVELOPER_POLL_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, []);

  const confirm = async () => {
    try {
      await setStageVersion(chosen);
      const before = stage;
      setStage(chosen);
      setOpen(false);
      if (chosen !== before) void triggerImmediateCheck();
    } catch (error) {
      console.error("Failed to save stage version:", error);
    }
  };

  const options: { key: StageVersion; label: string }[] = [
    { key: "stable", label: translate("stable_version") },
    { key: "beta", label: translate("beta_version") },
  ];
  if (allowDev) options.push({ key: "dev", label: translate("dev_version") });

  return (
    <>
      <SettingsRow
        rowId="update-stage"
        icon={<GitBranch size={ICON} aria-hidden />}
        iconColor={PURPLE}
        title={translate("update_stage")}
        subtitle={translate("update_stage_desc")}
        badge={translate(`${stage}_version`)}
        onPress={() => {
          setChosen(stage);
          setOpen(true);
        }}
      />
      <SettingsSheet
        open={open}
        onClose={() => setOpen(false)}
        title={translate("update_stage")}
        confirmLabel={translate("confirm")}
        onConfirm={() => void confirm()}
      >
        <RadioList<StageVersion> label={translate("update_stage")} value={chosen} onChange={setChosen} options={options} />
        {!allowDev && (
          <p className="mt-3 text-center text-[11px]" style={{ color: "var(--varnox-label-tertiary)" }} data-note="allow-dev">
            {noteAround(translate("allow_dev_note"), <code className="font-mono">allowDev=true</code>)}
          </p>
        )}
      </SettingsSheet>
    </>
  );
}

// ---- TUN stack ----

function TunStackRow() {
  const [stack, setStack] = useState<TunStack>("system");
  const [chosen, setChosen] = useState<TunStack>("system");
  const [open, setOpen] = useState(false);
  useEffect(() => {
    let alive = true;
    getTunStack().then(
      (value) => alive && setStack(value ?? "system"),
      () => console.warn("Error loading tun stack state, using system default."),
    );
    return () => {
      alive = false;
    };
  }, []);
  const confirm = async () => {
    try {
      await setTunStack(chosen);
      setStack(chosen);
      setOpen(false);
    } catch (error) {
      console.error("Failed to save tun stack:", error);
    }
  };
  return (
    <>
      <SettingsRow
        rowId="tun-stack"
        icon={<EthernetPort size={ICON} aria-hidden />}
        iconColor={GREEN}
        title={translate("tun_stack")}
        subtitle={translate("tun_stack_desc")}
        badge={translate(`${stack}_stack`)}
        onPress={() => {
          setChosen(stack);
          setOpen(true);
        }}
      />
      <SettingsSheet
        open={open}
        onClose={() => setOpen(false)}
        title={translate("select_tun_stack")}
        confirmLabel={translate("confirm")}
        onConfirm={() => void confirm()}
      >
        <RadioList<TunStack>
          label={translate("select_tun_stack")}
          value={chosen}
          onChange={setChosen}
          options={[
            { key: "system", label: translate("system_stack") },
            { key: "gvisor", label: translate("gvisor_stack") },
            { key: "mixed", label: translate("mixed_stack") },
          ]}
        />
      </SettingsSheet>
    </>
  );
}

// ---- direct DNS ----

function DirectDnsRow({ hidden }: { hidden: boolean }) {
  const [open, setOpen] = useState(false);
  const [withdrawn, setWithdrawn] = useState(false);
  const [address, setAddress] = useState("");
  const [saving, setSaving] = useState(false);

  const openSheet = async () => {
    const [current, dhcp] = await Promise.all([
      getDirectDns().catch((error: unknown) => {
        console.warn("Failed to read the direct DNS server:", error);
        return "223.5.5.5";
      }),
      getUseDhcp().catch(() => false),
    ]);
    // With DHCP on, the built configuration takes the resolver from DHCP instead.
    if (dhcp) {
      setWithdrawn(true);
      return;
    }
    setAddress(current);
    setOpen(true);
  };

  const save = async () => {
    const trimmed = address.trim();
    if (trimmed === "") {
      toast.error(translate("dns_cannot_empty"));
      return;
    }
    // The core reaches this resolver before any name can be resolved.
    if (!isIpAddress(trimmed)) {
      toast.error(translate("dns_not_ip_address", { v: trimmed }));
      return;
    }
    setSaving(true);
    try {
      await setDirectDns(trimmed);
      toast.success(translate("dns_saved"));
      setOpen(false);
    } catch (error) {
      console.error("Failed to save the direct DNS server:", error);
      toast.error(translate("dns_save_failed"));
    } finally {
      setSaving(false);
    }
  };

  if (withdrawn || hidden) return null;
  return (
    <>
      <SettingsRow
        rowId="direct-dns"
        icon={<Server size={ICON} aria-hidden />}
        iconColor={TEAL}
        title={translate("direct_dns_settings")}
        subtitle={translate("open_direct_dns")}
        onPress={() => void openSheet()}
      />
      <SettingsSheet
        open={open}
        onClose={() => setOpen(false)}
        title={translate("direct_dns_settings")}
        confirmLabel={translate("save")}
        onConfirm={() => void save()}
        confirmDisabled={address.trim() === ""}
        confirmBusy={saving}
      >
        <TextField value={address} onChange={setAddress} placeholder="119.29.29.29" label={translate("direct_dns_settings")} mono autoFocus onSubmit={() => void save()} />
        <p className="mt-2 px-1 text-[12px]" style={{ color: "var(--varnox-label-secondary)" }}>
          {translate("dns_hint")}
        </p>
      </SettingsSheet>
    </>
  );
}

// ---- User-Agent ----

export type UaPreset = "default" | "sfm_1_12" | "sfa_1_12" | "sfi_1_12" | "custom";

export const UA_PRESET_VALUES: Record<Exclude<UaPreset, "custom">, string> = {
  default: "default",
  sfm_1_12: "SFM/1.12.9 (Build 1; sing-box 1.12.12; language zh_CN)",
  sfa_1_12: "SFA/1.12.9 (Build 1; sing-box 1.12.12; language zh_CN)",
  sfi_1_12: "SFI/1.12.9 (Build 1; sing-box 1.12.12; language zh_CN)",
};

/** The preset a stored value selects; any other value is a custom text. */
export function uaPresetOf(stored: string): UaPreset {
  const match = (Object.keys(UA_PRESET_VALUES) as (keyof typeof UA_PRESET_VALUES)[]).find((key) => UA_PRESET_VALUES[key] === stored);
  return match ?? "custom";
}

function UserAgentRow() {
  const [open, setOpen] = useState(false);
  const [preset, setPreset] = useState<UaPreset>("default");
  const [custom, setCustom] = useState("");
  const [saving, setSaving] = useState(false);

  const openSheet = async () => {
    let stored = "default";
    try {
      stored = await getUserAgentSetting();
    } catch (error) {
      console.warn("Failed to read the User-Agent setting:", error);
    }
    const selected = uaPresetOf(stored);
    setPreset(selected);
    setCustom(selected === "custom" ? stored : "");
    setOpen(true);
  };

  const save = async () => {
    if (preset === "custom" && custom.trim() === "") {
      toast.error(translate("ua_cannot_empty"));
      return;
    }
    setSaving(true);
    try {
      await setUserAgentSetting(preset === "custom" ? custom : UA_PRESET_VALUES[preset]);
      toast.success(translate("ua_saved"));
      setOpen(false);
    } catch (error) {
      console.error("Failed to save the User-Agent:", error);
      toast.error(translate("ua_save_failed"));
    } finally {
      setSaving(false);
    }
  };

  return (
    <>
      <SettingsRow
        rowId="user-agent"
        icon={<Hammer size={ICON} aria-hidden />}
        iconColor={PURPLE}
        title={translate("user_agent_settings")}
        subtitle={translate("open_user_agent")}
        onPress={() => void openSheet()}
      />
      <SettingsSheet
        open={open}
        onClose={() => setOpen(false)}
        title={translate("user_agent_settings")}
        confirmLabel={translate("save")}
        onConfirm={() => void save()}
        confirmBusy={saving}
        maxWidth={340}
      >
        <RadioList<UaPreset>
          label={translate("user_agent_settings")}
          value={preset}
          onChange={setPreset}
          options={[
            { key: "default", label: translate("ua_option_default") },
            { key: "sfm_1_12", label: translate("ua_option_sfm_1_12"), sublabel: UA_PRESET_VALUES.sfm_1_12 },
            { key: "sfa_1_12", label: translate("ua_option_sfa_1_12"), sublabel: UA_PRESET_VALUES.sfa_1_12 },
            { key: "sfi_1_12", label: translate("ua_option_sfi_1_12"), sublabel: UA_PRESET_VALUES.sfi_1_12 },
            { key: "custom", label: translate("ua_option_custom") },
          ]}
        />
        {preset === "custom" && (
          <TextField className="mt-3" value={custom} onChange={setCustom} placeholder={translate("custom_ua_placeholder")} mono autoFocus onSubmit={() => void save()} />
        )}
        <p className="mt-2 px-1 text-[12px]" style={{ color: "var(--varnox-label-secondary)" }}>
          {translate("ua_hint")}
        </p>
      </SettingsSheet>
    </>
  );
}

// ---- privileged helper and log window ----

function HelperRows() {
  const install = async () => {
    try {
      await engineEnsureInstalled();
      toast.success(translate("helper_installed"));
    } catch (error) {
      toast.error(`${translate("helper_install_failed")}: ${errorText(error)}`);
    }
  };
  const probe = async () => {
    try {
      const reply = await engineProbe();
      toast.success(`${translate("helper_probe_reply")}: ${reply}`);
    } catch (error) {
      toast.error(`${translate("helper_probe_failed")}: ${errorText(error)}`);
    }
  };
  return (
    <>
      <SettingsRow
        rowId="helper-install"
        icon={<ShieldEllipsis size={ICON} aria-hidden />}
        iconColor={ORANGE}
        title={translate("helper_install_title")}
        subtitle={translate("helper_install_subtitle")}
        onPress={() => void install()}
      />
      <SettingsRow
        rowId="helper-probe"
        icon={<ShieldCheck size={ICON} aria-hidden />}
        iconColor={TEAL}
        title={translate("helper_probe_title")}
        subtitle={translate("helper_probe_subtitle")}
        onPress={() => void probe()}
      />
    </>
  );
}

function LogWindowRow() {
  return (
    <SettingsRow
      rowId="log-window"
      icon={<Binoculars size={ICON} aria-hidden />}
      iconColor={PURPLE}
      title={translate("open_advanced_settings")}
      subtitle={translate("open_log_desc")}
      onPress={() => createWindow(LOG_WINDOW_TAG, LOG_WINDOW_TAG, "Log").catch((error) => console.error("Failed to open the log window:", error))}
    />
  );
}

export default function DeveloperOptionsScreen() {
  const [dhcpOn, setDhcpOn] = useState(false);
  return (
    <div className="varnox-scrollpage">
      <div className="varnox-page-inner flex flex-col gap-5">
        <h1 className="px-1 pt-2 text-[22px] font-semibold">{translate("developer_options")}</h1>
        <section className="varnox-grouped-card">
          <FlagRow
            rowId="developer-toggle"
            icon={<Wrench size={ICON} aria-hidden />}
            title={translate("developer_toggle")}
            subtitle={translate("developer_toggle_desc")}
            read={getDeveloperToggle}
            write={setDeveloperToggle}
            readWarning="Error loading developer toggle state, defaulting to false."
            writeError="Error saving developer toggle state:"
          />
          <DhcpRow onChange={setDhcpOn} />
          <FlagRow
            rowId="local-config"
            icon={<FileInput size={ICON} aria-hidden />}
            title={translate("drag_config")}
            subtitle={translate("drag_config_desc")}
            read={getSupportLocalFile}
            write={setSupportLocalFile}
            readWarning="Error loading local file state, defaulting to false."
            writeError="Error saving local file state:"
          />
          <FlagRow
            rowId="node-protocol"
            icon={<Tag size={ICON} aria-hidden />}
            title={translate("show_node_protocol")}
            subtitle={translate("show_node_protocol_desc")}
            read={getShowNodeProtocol}
            write={setShowNodeProtocol}
            readWarning="Error loading node protocol state, defaulting to false."
            writeError="Error saving node protocol state:"
          />
          <AppearanceRow />
        </section>
        <section className="varnox-grouped-card">
          <UpdateStageRow />
          <TunStackRow />
          <DirectDnsRow key={dhcpOn ? "dhcp" : "static"} hidden={dhcpOn} />
          <UserAgentRow />
          <HelperRows />
          <LogWindowRow />
        </section>
      </div>
    </div>
  );
}
