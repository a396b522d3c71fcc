import { memo, useEffect, useRef, useState } from "react";
import { readEffectiveConfig } from "../backend/commands";
import { errorText } from "../platform";
import { translate } from "../texts";

export const CONFIG_POLL_MS = 1000;

export type ConfigView = { kind: "loading" } | { kind: "text"; text: string } | { kind: "error"; message: string };

/** The configuration text re-indented by two spaces; throws when it is not JSON. */
export function prettyConfig(raw: string): string {
  return JSON.stringify(JSON.parse(raw), null, 2);
}

/**
 * "config.json" as the core was last given it, read while `shown`: at once,
 * every second and when the window regains focus. A hidden tab reads nothing
 * (the file may be many megabytes; reading it each second for no one to see
 * stalls the window) and keeps the last view, which the next read on showing
 * replaces. A read that brings the same text (or the same error) as the last
 * one leaves the state alone and parses nothing, so an unchanged tick
 * re-renders nothing.
 */
export function useEffectiveConfig(shown: boolean): ConfigView {
  const [view, setView] = useState<ConfigView>({ kind: "loading" });
  const last = useRef<{ raw?: string; error?: string }>({});
  useEffect(() => {
    if (!shown) return;
    let alive = true;
    let inFlight = false;
    const read = async () => {
      if (inFlight) return;
      inFlight = true;
      try {
        const raw = await readEffectiveConfig();
        if (!alive || raw === last.current.raw) return;
        let next: ConfigView;
        try {
          next = { kind: "text", text: prettyConfig(raw) };
        } catch (error) {
          next = { kind: "error", message: errorText(error) };
        }
        last.current = next.kind === "text" ? { raw } : { raw, error: next.message };
        setView(next);
      } catch (error) {
        const message = errorText(error);
        if (!alive || (last.current.raw === undefined && last.current.error === message)) return;
        last.current = { error: message };
        setView({ kind: "error", message });
      } finally {
        inFlight = false;
      }
    };
    void read();
    const timer = setInterval(() => void read(), CONFIG_POLL_MS);
    const onFocus = () => void read();
    window.addEventListener("focus", onFocus);
    return () => {
      alive = false;
      clearInterval(timer);
      window.removeEventListener("focus", onFocus);
    };
  }, [shown]);
  return view;
}

export const EffectiveConfigViewer = memo(function EffectiveConfigViewer({ view }: { view: ConfigView }) {
  if (view.kind === "loading") {
    return (
      <p className="p-4 text-[12px]" style={{ color: "var(--varnox-label-tertiary)" }}>
        {translate("loading")}
      </p>
    );
  }
  if (view.kind === "error") {
    return (
      <div className="p-4 font-mono text-[12px]" style={{ color: "var(--varnox-red)" }} role="alert" data-config-error>
        <p className="font-semibold">{translate("error_loading_config")}</p>
        <p className="mt-1 break-all whitespace-pre-wrap">{view.message}</p>
      </div>
    );
  }
  return (
    <pre className="varnox-selectable m-0 min-w-max px-4 py-3 font-mono text-[11px] leading-relaxed whitespace-pre" data-config-text>
      {view.text}
    </pre>
  );
});
