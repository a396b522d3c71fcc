import { ArrowDownToLine, CircleArrowDown, CircleArrowUp, Copy, Search, Trash2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { toast, Toaster } from "sonner";
import { formatSpeed, useEngineState, useTrafficStream } from "../engine";
import { Spinner } from "../kit";
import { addListener, clipboard, errorText } from "../platform";
import { useTheme } from "../shell/ThemeContext";
import { currentLanguage, loadLanguage, reloadLanguage, translate, type Language } from "../texts";
import { EffectiveConfigViewer, useEffectiveConfig, type ConfigView } from "./effectiveConfig";
import { useLogFeed } from "./logRing";
import { LogsPanel } from "./LogsPanel";
import { TemplateEditor } from "./TemplateEditor";

export type LogTab = "logs" | "config" | "config-template";

// The status bar is 24 px tall; toasts stand 12 px above it.
const TOAST_OFFSET = { bottom: 36 };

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
    <div className="varnox-segctl flex-none" role="tablist" aria-label={translate("log_window_tabs")} onKeyDown={onKeyDown}>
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
      <label className="relative flex min-w-0 shrink items-center">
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
      <span className="inline-flex items-center gap-1" aria-label={translate("upload_speed")}>
        <CircleArrowUp size={12} aria-hidden style={{ color: "var(--varnox-blue)" }} />
        {formatSpeed(traffic.upload)}
      </span>
      <span className="inline-flex items-center gap-1" aria-label={translate("download_speed")}>
        <CircleArrowDown size={12} aria-hidden style={{ color: "var(--varnox-green)" }} />
        {formatSpeed(traffic.download)}
      </span>
    </footer>
  );
}

// `language` only makes the body draw again, in the new language, without
// losing the log lines and the choices it holds.
function LogWindowBody(_: { language: Language }) {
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
        <div className="ml-auto flex min-w-0 flex-wrap items-center justify-end gap-1">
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
  const [language, setLanguage] = useState<Language>(currentLanguage());
  const loading = useRef(false);
  useEffect(() => {
    if (loading.current) return;
    loading.current = true;
    loadLanguage()
      .then(setLanguage)
      .catch((error: unknown) => console.warn("Failed to load the interface language:", error))
      .finally(() => setReady(true));
  }, []);
  useEffect(() => {
    // The settings screen announces a new language as a change of status
    // (the tray relabels on it too): follow it, as the main window does.
    let alive = true;
    const unlisten = addListener("status-changed", () => {
      reloadLanguage()
        .then((next) => alive && setLanguage(next))
        .catch((error: unknown) => console.warn("Failed to reload the interface language:", error));
    });
    return () => {
      alive = false;
      unlisten();
    };
  }, []);
  return (
    <>
      {ready ? (
        <LogWindowBody language={language} />
      ) : (
        <div className="grid h-screen place-items-center" data-window="log" data-loading>
          <Spinner size="lg" label={translate("loading")} />
        </div>
      )}
      {/* Above the status bar: the toolbar's controls stay uncovered. */}
      <Toaster position="bottom-center" offset={TOAST_OFFSET} mobileOffset={TOAST_OFFSET} duration={2000} theme={pref} />
    </>
  );
}
