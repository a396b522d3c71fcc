// Provider icons. The page's content-security policy admits no remote
// images, so the icon is fetched through the backend's HTTP client, capped in
// size and time, and shown from a blob: address. Each website's outcome is
// remembered for the page; a failure gives way to the globe.
import { useEffect, useState } from "react";
import { http } from "../../platform";

export const FAVICON_MAX_BYTES = 256 * 1024;
export const FAVICON_TIMEOUT_MS = 8000;

type Outcome = { state: "pending"; promise: Promise<string | null> } | { state: "done"; url: string | null };
const outcomes = new Map<string, Outcome>();
/** The shown icons of each website, told when its image turns out not to decode. */
const watchers = new Map<string, Set<(url: string | null) => void>>();

export function faviconAddress(website: string): string {
  return `${website.replace(/\/+$/, "")}/favicon.ico`;
}

async function readCapped(response: http.HttpResponse): Promise<Uint8Array | null> {
  const reader = response.body.getReader();
  const parts: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    total += value.length;
    if (total > FAVICON_MAX_BYTES) {
      await reader.cancel().catch(() => {});
      return null;
    }
    parts.push(value);
  }
  const all = new Uint8Array(total);
  let offset = 0;
  for (const part of parts) {
    all.set(part, offset);
    offset += part.length;
  }
  return all;
}

async function loadFavicon(website: string): Promise<string | null> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new Error("favicon timed out")), FAVICON_TIMEOUT_MS);
  try {
    const response = await http.fetch(faviconAddress(website), { signal: controller.signal, maxRedirections: 3 });
    if (!response.ok) return null;
    const declared = Number(response.headers.get("content-length") ?? "0");
    if (declared > FAVICON_MAX_BYTES) return null;
    const bytes = await readCapped(response);
    if (!bytes || bytes.length === 0) return null;
    const type = response.headers.get("content-type") ?? "";
    const blob = new Blob([bytes as BlobPart], { type: type.startsWith("image/") ? type : "image/x-icon" });
    return URL.createObjectURL(blob);
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

/** Marks a website's icon as failed (the image would not decode): every row showing it turns to the globe. */
export function forgetFavicon(website: string): void {
  const known = outcomes.get(website);
  if (known?.state === "done" && known.url) URL.revokeObjectURL(known.url);
  outcomes.set(website, { state: "done", url: null });
  for (const watcher of [...(watchers.get(website) ?? [])]) watcher(null);
}

/** The icon's blob: address for an https website, or null (not https, loading, or failed). */
export function useFavicon(website: string | null | undefined): string | null {
  const eligible = typeof website === "string" && website.startsWith("https");
  const known = eligible ? outcomes.get(website) : undefined;
  const [url, setUrl] = useState<string | null>(known?.state === "done" ? known.url : null);
  useEffect(() => {
    if (!eligible) return setUrl(null);
    let alive = true;
    let outcome = outcomes.get(website);
    if (!outcome) {
      const promise = loadFavicon(website).then((loaded) => {
        outcomes.set(website, { state: "done", url: loaded });
        return loaded;
      });
      outcome = { state: "pending", promise };
      outcomes.set(website, outcome);
    }
    if (outcome.state === "done") setUrl(outcome.url);
    else void outcome.promise.then((loaded) => alive && setUrl(loaded));
    const watcher = (next: string | null) => alive && setUrl(next);
    const mine = watchers.get(website) ?? new Set();
    watchers.set(website, mine);
    mine.add(watcher);
    return () => {
      alive = false;
      mine.delete(watcher);
      if (mine.size === 0 && watchers.get(website) === mine) watchers.delete(website);
    };
  }, [eligible, website]);
  return eligible ? url : null;
}

export function resetFaviconsForTests(): void {
  outcomes.clear();
  watchers.clear();
}
