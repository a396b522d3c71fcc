// Scaffolding page: it stands in for the interface until the real screens
// replace it. It shows the window tag and the engine state, kept current the
// way every screen will: subscribe to "engine-state" first, then read the
// state, adopting only newer epochs.
import { useEffect, useState } from "react";
import { invoke, listen } from "../platform";
import { adoptNewer, formatEngineState, initialEngineState, readWindowTag, type EngineState } from "./engineState";

export function App({ search = window.location.search }: { search?: string }) {
  const [{ tag, present }] = useState(() => readWindowTag(search));
  const [state, setState] = useState<EngineState>(initialEngineState);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (!present) console.warn("No windowTag found in URL, defaulting to main window");
  }, [present]);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    void listen<unknown>("engine-state", (m) => setState((cur) => adoptNewer(cur, m.payload))).then((fn) => {
      if (alive) unlisten = fn;
      else fn();
    });
    invoke<unknown>("get_engine_state").then(
      (reply) => alive && setState((cur) => adoptNewer(cur, reply)),
      (err: unknown) => alive && setError(String(err)),
    );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);

  return (
    <main className="flex min-h-screen flex-col gap-3 bg-slate-50 p-4 font-sans text-sm text-slate-800">
      <h1 className="text-base font-semibold">Varnox</h1>
      <p>
        window: <span id="window-tag" className="font-mono">{tag}</span>
      </p>
      <pre id="engine-state" className="whitespace-pre-wrap break-all rounded bg-white p-2 font-mono text-xs shadow-sm">
        {formatEngineState(state)}
      </pre>
      {error !== null && (
        <p id="engine-error" className="text-red-600">
          {error}
        </p>
      )}
    </main>
  );
}
