// Which view a window shows comes from the `windowTag` query parameter of
// its page address; the main window's address carries none.
export type WindowView = "main" | "log" | "empty";

export const LOG_WINDOW_TAG = "sing-box-log";
export const MAIN_WINDOW_LABEL = "main";

export function readWindowTag(search: string): { tag: string; present: boolean } {
  const tag = new URLSearchParams(search).get("windowTag");
  return tag === null ? { tag: "main", present: false } : { tag, present: true };
}

export function viewForTag(tag: string): WindowView {
  if (tag === "main") return "main";
  if (tag === LOG_WINDOW_TAG) return "log";
  return "empty";
}
