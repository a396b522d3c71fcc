import { parse as parseJsonc, type ParseError } from "jsonc-parser";
import { Check, Copy, FileJson, RefreshCw, RotateCcw, TriangleAlert } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import {
  defaultTemplateUrl,
  getTemplatePath,
  LOCAL_FILE_PATH,
  MODE_LABELS,
  setTemplatePath,
  TEMPLATE_MODES,
  templateCacheKey,
  templateProblem,
  type TemplateMode,
} from "../data";
import { busyControl, SelectMenu } from "../kit";
import { clipboard, errorText, fs, http, window as appWindow } from "../platform";
import { getStoreValue, setStoreValue } from "../settings";
import { translate } from "../texts";

export const SYNC_TIMEOUT_MS = 5000;

const toastError = (error: unknown) => errorText(error);

/**
 * A template from text: JSON with comments, which must give an object or an
 * array; and, as the builder takes it, one it can build from.
 */
export function templateFromText(text: string): unknown {
  const errors: ParseError[] = [];
  const value: unknown = parseJsonc(text, errors, { allowTrailingComma: true, disallowComments: false });
  if (errors.length > 0 || value === null || value === undefined || typeof value !== "object") {
    throw new Error("Invalid JSON/JSONC format");
  }
  const problem = templateProblem(value);
  if (problem) throw new Error(`Invalid template: ${problem}`);
  return value;
}

function pretty(cached: unknown): string {
  if (typeof cached !== "string" || cached === "") return "";
  try {
    return JSON.stringify(JSON.parse(cached), null, 2);
  } catch {
    return cached;
  }
}

async function fetchTemplate(address: string): Promise<unknown> {
  if (!address.startsWith("https://")) throw new Error("Only HTTPS URLs are supported");
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new Error(`timed out after ${SYNC_TIMEOUT_MS} ms`)), SYNC_TIMEOUT_MS);
  try {
    const response = await http.fetch(address, { signal: controller.signal });
    if (!response.ok) {
      void response.body.cancel().catch(() => {});
      throw new Error(`Failed to fetch: ${response.statusText}`);
    }
    // A redirect must not take the template off HTTPS.
    if (response.url && !response.url.startsWith("https://")) {
      void response.body.cancel().catch(() => {});
      throw new Error("Only HTTPS URLs are supported");
    }
    return templateFromText(await response.text());
  } finally {
    clearTimeout(timer);
  }
}

interface ModeOption {
  value: TemplateMode;
  key: string;
  label: string;
  [extra: string]: unknown;
}

// The modes' names in the interface's language (the keys follow the mode ids).
const modeOptions = (): ModeOption[] =>
  TEMPLATE_MODES.map((mode) => ({ value: mode, key: mode, label: translate(`template_mode_${mode.replace("-", "_")}`, MODE_LABELS[mode]) }));

export function TemplateEditor() {
  const [mode, setMode] = useState<TemplateMode>("mixed");
  const [path, setPath] = useState("");
  const [savedPath, setSavedPath] = useState("");
  const [defaultPath, setDefaultPath] = useState("");
  const [content, setContent] = useState("");
  const [syncing, setSyncing] = useState(false);
  const modeRef = useRef(mode);
  modeRef.current = mode;

  const reloadContent = useCallback(async (which: TemplateMode) => {
    const cached = await getStoreValue(templateCacheKey(which));
    if (modeRef.current === which) setContent(pretty(cached));
  }, []);

  useEffect(() => {
    let alive = true;
    void (async () => {
      try {
        const [current, fallback] = await Promise.all([getTemplatePath(mode), defaultTemplateUrl(mode)]);
        const cached = await getStoreValue(templateCacheKey(mode));
        if (!alive) return;
        setPath(current);
        setSavedPath(current);
        setDefaultPath(fallback);
        setContent(pretty(cached));
      } catch (error) {
        if (alive) toast.error(toastError(error));
      }
    })();
    return () => {
      alive = false;
    };
  }, [mode]);

  const save = () => {
    if (path.trim() === "") {
      toast.error(translate("template_path_empty"));
      return;
    }
    const text = path;
    const which = mode;
    toast.promise(setTemplatePath(which, text), {
      loading: translate("template_path_saving"),
      success: () => {
        setSavedPath(text);
        return translate("template_path_saved");
      },
      error: toastError,
    });
  };

  const restore = async () => {
    const which = mode;
    try {
      setPath(defaultPath);
      setSavedPath(defaultPath);
      await setTemplatePath(which, defaultPath);
      await reloadContent(which);
      toast.success(translate("template_restored"));
    } catch (error) {
      toast.error(toastError(error));
    }
  };

  const sync = () => {
    if (path.trim() === "") {
      toast.error(translate("template_path_empty"));
      return;
    }
    const which = mode;
    const address = path;
    setSyncing(true);
    const run = (async () => {
      const value = await fetchTemplate(address);
      await setStoreValue(templateCacheKey(which), JSON.stringify(value));
      if (modeRef.current === which) setContent(JSON.stringify(value, null, 2));
    })();
    toast.promise(run, { loading: translate("template_syncing"), success: translate("template_synced"), error: toastError });
    run.catch(() => {}).finally(() => setSyncing(false));
  };

  // A JSON/JSONC file dropped anywhere on the window becomes the mode's template.
  useEffect(() => {
    let unlisten: (() => void) | null = null;
    let alive = true;
    const onDrop = async (paths: string[]) => {
      const which = modeRef.current;
      try {
        const file = paths[0];
        const lower = file.toLowerCase();
        if (!lower.endsWith(".json") && !lower.endsWith(".jsonc")) throw new Error("Only JSON/JSONC files are supported");
        const value = templateFromText(await fs.readTextFile(file));
        await setStoreValue(templateCacheKey(which), JSON.stringify(value));
        await setTemplatePath(which, LOCAL_FILE_PATH);
        if (modeRef.current === which) {
          setPath(LOCAL_FILE_PATH);
          setSavedPath(LOCAL_FILE_PATH);
          setContent(JSON.stringify(value, null, 2));
        }
        toast.success(translate("template_file_loaded"));
      } catch (error) {
        toast.error(toastError(error));
      }
    };
    appWindow
      .getCurrentWindow()
      .onDragDropEvent((event) => {
        if (event.type === "drop" && event.paths && event.paths.length > 0) void onDrop(event.paths);
      })
      .then(
        (fn) => (alive ? (unlisten = fn) : fn()),
        (error: unknown) => console.warn("Failed to listen for dropped files:", error),
      );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  const copy = () => {
    if (content === "") {
      toast.error(translate("copy_no_content"));
      return;
    }
    toast.promise(clipboard.writeText(content), {
      loading: translate("copying_config"),
      success: translate("config_copied_to_clipboard"),
      error: toastError,
    });
  };

  const local = path.startsWith(LOCAL_FILE_PATH);
  return (
    <div className="flex h-full flex-col" data-template-editor>
      <div
        className="flex h-9 flex-none items-center gap-2 px-3"
        style={{ background: "var(--varnox-toolbar-bg)", borderBottom: "0.5px solid var(--varnox-separator)" }}
      >
        <SelectMenu<TemplateMode, ModeOption>
          value={mode}
          options={modeOptions()}
          onChange={setMode}
          label={translate("template_mode")}
          className="varnox-select-toolbar w-[132px] flex-none"
          renderFace={(selected) => (
            <span className="block truncate" data-mode={selected?.value}>
              {selected?.label}
            </span>
          )}
          renderOption={(option, selected) => (
            <span className="flex items-center justify-between gap-2 text-[12px]">
              {option.label}
              {selected && <Check size={12} aria-hidden />}
            </span>
          )}
        />
        {local ? (
          <div
            className="flex h-6 min-w-0 flex-1 items-center gap-2 rounded-md px-2 text-[12px]"
            style={{ color: "var(--varnox-red)", background: "color-mix(in srgb, var(--varnox-red) 12%, transparent)" }}
            role="status"
            data-local-warning
          >
            <TriangleAlert size={13} aria-hidden className="flex-none" />
            <span className="min-w-0 flex-1 truncate">{translate("local_file_warning")}</span>
            <button type="button" className="varnox-toolbar-btn" title={translate("template_restore_default")} aria-label={translate("template_restore_default")} onClick={() => void restore()}>
              <RotateCcw size={13} aria-hidden />
            </button>
          </div>
        ) : (
          <div className="flex min-w-0 flex-1 items-center gap-1">
            <label className="relative flex min-w-0 flex-1 items-center">
              <FileJson size={13} aria-hidden className="pointer-events-none absolute left-2" style={{ color: "var(--varnox-label-tertiary)" }} />
              <input
                className="varnox-search w-full font-mono"
                style={{ width: "100%", paddingLeft: 26 }}
                value={path}
                spellCheck={false}
                placeholder={translate("template_path_placeholder")}
                aria-label={translate("template_path")}
                onChange={(event) => setPath(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter" && !event.nativeEvent.isComposing) save();
                }}
                data-template-path
              />
            </label>
            {path !== savedPath && (
              <button type="button" className="varnox-toolbar-btn" style={{ color: "var(--varnox-red)" }} title={translate("save")} aria-label={translate("save")} onClick={save} data-action="save-path">
                <Check size={14} aria-hidden />
              </button>
            )}
            {path !== defaultPath && (
              <button type="button" className="varnox-toolbar-btn" title={translate("template_restore_default")} aria-label={translate("template_restore_default")} onClick={() => void restore()} data-action="restore-path">
                <RotateCcw size={13} aria-hidden />
              </button>
            )}
            <button
              type="button"
              className="varnox-toolbar-btn"
              style={{ color: "var(--varnox-blue)" }}
              title={translate("update")}
              aria-label={translate("update")}
              aria-busy={syncing || undefined}
              {...busyControl(syncing, sync)}
              data-action="sync"
            >
              <RefreshCw size={13} aria-hidden className={syncing ? "animate-spin motion-reduce:animate-none" : undefined} />
            </button>
          </div>
        )}
      </div>
      <div className="relative min-h-0 flex-1 overflow-auto">
        {content === "" ? (
          <p className="grid h-full place-items-center p-6 text-center text-[12px]" style={{ color: "var(--varnox-label-tertiary)" }}>
            {translate("template_no_content")}
          </p>
        ) : (
          <pre className="varnox-selectable m-0 min-w-max px-4 py-3 font-mono text-[11px] leading-relaxed whitespace-pre" data-template-content>
            {content}
          </pre>
        )}
        <button
          type="button"
          className="varnox-toolbar-btn sticky"
          style={{ position: "absolute", top: 8, right: 12, background: "var(--varnox-card)", boxShadow: "var(--varnox-shadow-card)" }}
          title={translate("config_copied_to_clipboard")}
          aria-label={translate("copy")}
          disabled={content === ""}
          onClick={copy}
        >
          <Copy size={13} aria-hidden />
        </button>
      </div>
    </div>
  );
}
