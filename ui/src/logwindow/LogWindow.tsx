import { ArrowDownToLine, CircleArrowDown, CircleArrowUp, Copy, Search, Trash2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { toast, Toaster } from "sonner";
import { formatSpeed, useEngineState, useTrafficStream } from "../engine";
import { Spinner } from "../kit";
import { clipboard, errorText } from "../platform";
import { useTheme } from "../shell/ThemeContext";
import { loadLanguage, translate } from "../texts";
import { EffectiveConfigViewer, useEffectiveConfig, type ConfigView } from "./effectiveConfig";
import { useLogFeed } from "./logRing";
import { LogsPanel } from "./LogsPanel";
import { TemplateEditor } from "./TemplateEditor";

export type LogTab = "logs" | "config" | "config-template";

const TABS: { id: LogTab; label: string }[] = [
  { id: "logs", label: "log_viewer" },
  { id: "config", label: "config_viewer" },
  { id: "config-template", label: "config_template" },
];

function TabControl({ tab, onChange }: { tab: LogTab; onChange: (tab: LogTab) => void }) {
  const onKeyDown = (event: KeyboardEvent) => {
    const step = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    if (step === 0) return;
    event.preventDefault();
    const index = TABS.findIndex((t) => t.id === tab);
    const next = TABS[(index + step + TABS.length) % TABS.length];
    onChange(next.id);
    document.getElementById(`logtab-${next.id}`)?.focus();
  };
  return (
    <div className="varnox-segctl flex-none" role="tablist" aria-label="Log window" onKeyDown={onKeyDown}>
      {TABS.map((t) => (
        <button
          key={t.id}
          id={`logtab-${t.id}`}
          type="button"
          role="tab"
          aria-selected={tab === t.id}
          aria-controls={`logpanel-${t.id}`}
          tabIndex={tab === t.id ? 0 : -1}
          className="varnox-segctl-item"
          data-active={tab === t.id || undefined}
          data-tab={t.id}
          onClick={() => onChange(t.id)}
        >
          {translate(t.label)}
        </button>
      ))}
    </div>
  );
}

function LogTools({
  filter,
  onFilter,
  autoScroll,
  onAutoScroll,
  onClear,
}: {
  filter: string;
  onFilter: (text: string) => void;
  autoScroll: boolean;
  onAutoScroll: (on: boolean) => void;
  onClear: () => void;
}) {
  return (
    <>
      <label className="relative flex items-center">
        <Search size={12} aria-hidden className="pointer-events-none absolute left-2" style={{ color: "var(--varnox-label-tertiary)" }} />
        <input
          type="search"
          className="varnox-search"
          style={{ paddingLeft: 24 }}
          value={filter}
          placeholder={translate("filter_placeholder")}
          aria-label={translate("filter_placeholder")}
          spellCheck={false}
          onChange={(event) => onFilter(event.target.value)}
          data-log-filter
        />
      </label>
      <button
        type="button"
        className="varnox-toolbar-btn"
        data-active={autoScroll || undefined}
        aria-pressed={autoScroll}
        title={translate("auto_scroll")}
        aria-label={translate("auto_scroll")}
        onClick={() => onAutoScroll(!autoScroll)}
        data-action="auto-scroll"
      >
        <ArrowDownToLine size={14} aria-hidden />
      </button>
      <button type="button" className="varnox-toolbar-btn" title={translate("clear_log")} aria-label={translate("clear_log")} onClick={onClear} data-action="clear-log">
        <Trash2 size={14} aria-hidden />
      </button>
    </>
  );
}

function ConfigTools({ view }: { view: ConfigView }) {
  const copy = () => {
    if (view.kind !== "text") return;
    toast.promise(clipboard.writeText(view.text), {
      loading: translate("loading"),
      success: translate("config_copied_to_clipboard"),
      error: (error: unknown) => errorText(error),
    });
  };
  return (
    <button
      type="button"
      className="varnox-toolbar-btn"
      title={translate("config_copied_to_clipboard")}
      aria-label={translate("config_copied_to_clipboard")}
      onClick={copy}
      data-action="copy-config"
    >
      <Copy size={14} aria-hidden />
    </button>
  );
}

function StatusBar() {
  const engineState = useEngineState();
  const traffic = useTrafficStream(engineState, true);
  return (
    <footer className="varnox-mac-statusbar tabular-nums" data-statusbar>
      <span className="inline-flex items-center gap-1" aria-label="Upload">
        <CircleArrowUp size={12} aria-hidden style={{ color: "var(--varnox-blue)" }} />
        {formatSpeed(traffic.upload)}
      </span>
      <span className="inline-flex items-center gap-1" aria-label="Download">
        <CircleArrowDown size={12} aria-hidden style={{ color: "var(--varnox-green)" }} />
        {formatSpeed(traffic.download)}
      </span>
    </footer>
  );
}

function LogWindowBody() {
  const engineState = useEngineState();
  const feed = useLogFeed(engineState);
  const [tab, setTab] = useState<LogTab>("logs");
  const config = useEffectiveConfig(tab === "config");
  const [filter, setFilter] = useState("");
  const [autoScroll, setAutoScroll] = useState(true);
  const onAutoScrollChange = useCallback((on: boolean) => setAutoScroll(on), []);

  return (
    <div className="varnox-mac-window" data-window="log" data-tab={tab}>
      <header className="varnox-mac-toolbar" style={{ borderBottom: "0.5px solid var(--varnox-separator)" }}>
        <TabControl tab={tab} onChange={setTab} />
        <div className="ml-auto flex min-w-0 items-center gap-1">
          {tab === "logs" && <LogTools filter={filter} onFilter={setFilter} autoScroll={autoScroll} onAutoScroll={setAutoScroll} onClear={feed.clear} />}
          {tab === "config" && <ConfigTools view={config} />}
        </div>
      </header>
      {/* Every panel stays mounted so the editor and the log list keep their state while another tab is shown. */}
      <div id="logpanel-logs" role="tabpanel" aria-labelledby="logtab-logs" className="varnox-mac-content" hidden={tab !== "logs"} style={{ overflow: "hidden" }}>
        <LogsPanel feed={feed} filter={filter} autoScroll={autoScroll} onAutoScrollChange={onAutoScrollChange} active={tab === "logs"} />
      </div>
      <div id="logpanel-config" role="tabpanel" aria-labelledby="logtab-config" className="varnox-mac-content" hidden={tab !== "config"}>
        {tab === "config" && <EffectiveConfigViewer view={config} />}
      </div>
      <div
        id="logpanel-config-template"
        role="tabpanel"
        aria-labelledby="logtab-config-template"
        className="varnox-mac-content"
        hidden={tab !== "config-template"}
        style={{ overflow: "hidden" }}
      >
        <TemplateEditor />
      </div>
      <StatusBar />
    </div>
  );
}

export default function LogWindow() {
  const { pref } = useTheme();
  const [ready, setReady] = useState(false);
  const loading = useRef(false);
  useEffect(() => {
    if (loading.current) return;
    loading.current = true;
    loadLanguage()
      .catch((error: unknown) => console.warn("Failed to load the interface language:", error))
      .finally(() => setReady(true));
  }, []);
  return (
    <>
      {ready ? (
        <LogWindowBody />
      ) : (
        <div className="grid h-screen place-items-center" data-window="log" data-loading>
          <Spinner size="lg" label={translate("loading")} />
        </div>
      )}
      <Toaster position="top-center" duration={2000} theme={pref} />
    </>
  );
}
