import { ChevronRight, X } from "lucide-react";
import { useEffect, useState } from "react";
import logo from "../../assets/logo.svg";
import { toast } from "sonner";
import { coreVersion, getAppVersion } from "../../backend/commands";
import { buildUserAgent } from "../../data/subscriptions";
import { Modal, SettingsSheet } from "../../kit";
import { clipboard, os } from "../../platform";
import { useAppContext } from "../../shell/contexts";
import { translate } from "../../texts";

interface SystemInfo {
  appVersion: string;
  osType: string;
  arch: string;
  osVersion: string;
  locale: string;
}

/** The core's version: the third word of the first line of its `version` output. */
export function coreVersionFrom(output: string): string {
  const words = output.trim().split("\n")[0]?.trim().split(/\s+/) ?? [];
  return words.length >= 3 ? words[2] : "";
}

function osLabel(type: string, arch: string): string {
  const name = type === "linux" ? "Linux" : type === "macos" ? "macOS" : type === "windows" ? "Windows" : type;
  return `${name} ${arch}`.trim();
}

export function AboutSheet({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Modal
      open={open}
      onClose={onClose}
      dim={0.42}
      label={translate("about")}
      className="varnox-sheet"
      style={{ maxWidth: 340, maxHeight: "calc(100vh - 80px)", borderRadius: 18 }}
    >
      <AboutCard onClose={onClose} />
    </Modal>
  );
}

function AboutCard({ onClose }: { onClose: () => void }) {
  const { setActiveScreen } = useAppContext();
  const [info, setInfo] = useState<SystemInfo | null>(null);
  const [versionOutput, setVersionOutput] = useState("");
  const [userAgent, setUserAgent] = useState("");
  const [coreOpen, setCoreOpen] = useState(false);

  useEffect(() => {
    let alive = true;
    Promise.all([getAppVersion(), os.type(), os.arch(), os.version(), os.locale()]).then(
      ([appVersion, osType, arch, osVersion, locale]) => alive && setInfo({ appVersion, osType, arch, osVersion, locale: locale ?? "" }),
      (error) => console.error("Failed to load system info:", error),
    );
    buildUserAgent().then(
      (text) => alive && setUserAgent(text),
      (error) => console.error("Failed to build the User-Agent:", error),
    );
    coreVersion().then(
      (output) => alive && setVersionOutput(output),
      (error) => console.error("Failed to load core version:", error),
    );
    return () => {
      alive = false;
    };
  }, []);

  const core = coreVersionFrom(versionOutput);

  return (
    <>
      <header className="relative flex h-11 flex-none items-center justify-center">
        <h2 className="text-[15px] font-semibold">{translate("about")}</h2>
        <button type="button" className="varnox-icon-button absolute right-3" aria-label={translate("close")} onClick={onClose}>
          <X size={14} strokeWidth={2.5} aria-hidden />
        </button>
      </header>
      <div className="overflow-y-auto px-4 pb-4">
        <div className="flex flex-col items-center gap-1 pt-2 pb-5">
          <img src={logo} alt="" width={72} height={72} style={{ borderRadius: 20 }} />
          <div className="mt-2 text-[22px] font-semibold">Varnox</div>
          <div className="text-[13px]" style={{ color: "var(--varnox-label-secondary)" }}>
            {translate("version")} {info?.appVersion ?? ""}
          </div>
        </div>

        <h3 className="varnox-section-title" style={{ marginTop: 0 }}>
          {translate("system_info")}
        </h3>
        <div className="varnox-grouped-card">
          <div className="flex items-center justify-between gap-3 px-4 py-3 text-[14px]">
            <span>{translate("os")}</span>
            <span className="varnox-selectable truncate" style={{ color: "var(--varnox-label-secondary)" }}>
              {info ? osLabel(info.osType, info.arch) : ""}
            </span>
          </div>
          <button type="button" className="varnox-row text-[14px]" onClick={() => setCoreOpen(true)} data-row="core-version">
            <span className="flex-1">{translate("kernel_version")}</span>
            <span className="truncate" style={{ color: "var(--varnox-label-secondary)" }}>
              {core}
            </span>
            <ChevronRight className="varnox-row-chevron" size={13} strokeWidth={2.5} aria-hidden />
          </button>
          <button
            type="button"
            className="varnox-row text-[14px]"
            data-row="user-agent"
            title={userAgent}
            onClick={() => {
              if (userAgent === "") return;
              toast.promise(clipboard.writeText(userAgent), {
                loading: translate("copying"),
                success: translate("copy_success"),
                error: translate("copy_error"),
              });
            }}
          >
            <span className="flex-none">User-Agent</span>
            <span
              className="min-w-0 flex-1 truncate text-right text-[11px]"
              style={{ color: "var(--varnox-label-secondary)", fontFamily: "ui-monospace, monospace" }}
              data-user-agent
            >
              {userAgent}
            </span>
          </button>
        </div>

        <button
          type="button"
          className="varnox-button mt-5 w-full"
          data-variant="plain"
          data-action="developer-options"
          onClick={() => {
            setActiveScreen("developer_options");
            onClose();
          }}
        >
          {translate("developer_options")}
        </button>
      </div>
    <SettingsSheet open={coreOpen} onClose={() => setCoreOpen(false)} title={translate("core_info")}>
      <pre className="varnox-selectable m-0 text-[11px] leading-relaxed break-all whitespace-pre-wrap" style={{ fontFamily: "ui-monospace, monospace" }}>
        {versionOutput || "—"}
      </pre>
    </SettingsSheet>
    </>
  );
}
