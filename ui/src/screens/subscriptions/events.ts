/** Dispatched on the window by "update all"; every shown row updates itself. */
export const UPDATE_ALL_EVENT = "update-all-subscriptions";
export const UPDATE_ALL_BUSY_MS = 600;
export const ROW_MESSAGE_MS = 5000;
export const DELETE_SETTLE_MS = 100;
export const CONFIRM_DELETE_MS = 3000;
export const COPIED_MARK_MS = 1500;

export function openWebsite(website: string | null, open: (url: string) => Promise<void>): void {
  if (!website || !website.startsWith("http")) return;
  open(website).catch((error: unknown) => console.error("[subscriptions] opening the website failed:", error));
}
