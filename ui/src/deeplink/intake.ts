// Asking the backend for a pending deep link: when the main interface mounts,
// on each "deep_link_pending" event and each time the window gains focus. The
// backend hands a link out once, so checks that overlap import it once.
import { getPendingDeepLink, verifyDeepLinkUrl } from "../backend/commands";
import { listen } from "../platform";
import { decodeDeepLinkData } from "./base64";

export const DEEP_LINK_PENDING_EVENT = "deep_link_pending";

export interface IntakeHandlers {
  /** A link to import and connect. */
  onApply: (url: string) => void;
  /** A link to show in the add form. */
  onShow: (url: string) => void;
}

/** One check: takes the pending link (if any), decodes it, checks the allowlist and hands it on. */
export async function processPendingDeepLink(handlers: IntakeHandlers): Promise<void> {
  const payload = await getPendingDeepLink();
  if (payload === null || typeof payload !== "object") return;
  let url: string;
  try {
    url = decodeDeepLinkData(String(payload.data ?? ""));
  } catch (error) {
    console.error("Failed to decode pending deep link:", error);
    return;
  }
  let apply = payload.apply === true;
  if (apply) {
    try {
      apply = (await verifyDeepLinkUrl(url)) === true;
    } catch (error) {
      console.warn("verify_deep_link_url failed, treating as unverified:", error);
      apply = false;
    }
  }
  if (apply) handlers.onApply(url);
  else handlers.onShow(url);
}

export interface DeepLinkIntakeHandlers extends IntakeHandlers {
  onFirstCheckDone: () => void;
}

/** Starts the intake; the returned function removes its listeners. */
export function startDeepLinkIntake(handlers: DeepLinkIntakeHandlers): () => void {
  let alive = true;
  const guarded: IntakeHandlers = {
    onApply: (url) => alive && handlers.onApply(url),
    onShow: (url) => alive && handlers.onShow(url),
  };
  const check = () =>
    processPendingDeepLink(guarded).catch((error: unknown) => console.warn("[deep-link] pending link check failed:", error));

  processPendingDeepLink(guarded)
    .catch((error: unknown) => console.error("Failed to process pending deep link:", error))
    .finally(() => alive && handlers.onFirstCheckDone());

  const onFocus = () => void check();
  window.addEventListener("focus", onFocus);
  let unlisten: (() => void) | null = null;
  listen(DEEP_LINK_PENDING_EVENT, () => void check()).then(
    (remove) => (alive ? (unlisten = remove) : remove()),
    (error: unknown) => console.error("[deep-link] listening for pending links failed:", error),
  );
  return () => {
    alive = false;
    window.removeEventListener("focus", onFocus);
    unlisten?.();
    unlisten = null;
  };
}
