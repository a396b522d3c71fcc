// What a subscription row shows, computed from the stored row: percentage,
// exhaustion, the days of validity as of the last update, and the texts.
import { LOCAL_FILE_EXPIRE_MS, type SubscriptionRow } from "../../data/subscriptions";
import { expirySent, usageSent } from "../../data/subscriptionText";
import { translate } from "../../texts";

export const DAY_MS = 86_400_000;
const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];

/** Base 1024, two decimals without trailing zeros, no blank before the unit: 1536 -> "1.5KB". */
export function formatBytes(bytes: number): string {
  if (typeof bytes !== "number" || !Number.isFinite(bytes)) return "0";
  const sign = bytes < 0 ? "-" : "";
  let value = Math.abs(bytes);
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${sign}${Number(value.toFixed(2))}${UNITS[unit]}`;
}

export const isLocalFile = (row: Pick<SubscriptionRow, "expire_time">) => Number(row.expire_time) === LOCAL_FILE_EXPIRE_MS;

/** Whole percent of the traffic used; 0 when the total is 0. */
export function usedPercent(used: number, total: number): number {
  const u = Number(used) || 0;
  const t = Number(total) || 0;
  return t === 0 ? 0 : Math.floor((u / t) * 100);
}

export interface RowValues {
  percent: number;
  exhausted: boolean;
  days: number;
  local: boolean;
  /** The provider sent a usage total; without one no traffic, percentage or exhaustion is shown. */
  usageKnown: boolean;
  /** The provider sent an expiry (a local file has its own text instead). */
  expiryKnown: boolean;
  trafficText: string;
  expiryText: string;
  /** The row's second line: what of traffic and expiry is known, joined by a dot. */
  metaText: string;
}

export function rowValues(row: Pick<SubscriptionRow, "used_traffic" | "total_traffic" | "expire_time" | "last_update_time">): RowValues {
  const usageKnown = usageSent(row);
  const expiryKnown = expirySent(row);
  const percent = usageKnown ? usedPercent(row.used_traffic, row.total_traffic) : 0;
  const days = Math.floor((Number(row.expire_time) - Number(row.last_update_time)) / DAY_MS);
  const local = isLocalFile(row);
  const trafficText = usageKnown ? `${formatBytes(Number(row.used_traffic))} / ${formatBytes(Number(row.total_traffic))}` : "";
  const expiryText = local ? translate("local_file_no_expire") : expiryKnown ? `${days} ${translate("days")}` : "";
  return {
    percent,
    exhausted: percent >= 100,
    days,
    local,
    usageKnown,
    expiryKnown,
    trafficText,
    expiryText,
    metaText: local ? expiryText : [trafficText, expiryText].filter((text) => text !== "").join(" · "),
  };
}

export type UrlProblem = "url_cannot_empty" | "please_input_valid_url";

/** The add form's rule: a non-empty absolute URL of any scheme. */
export function validateSubscriptionUrl(text: string): UrlProblem | null {
  const trimmed = text.trim();
  if (trimmed === "") return "url_cannot_empty";
  try {
    new URL(trimmed);
    return null;
  } catch {
    return "please_input_valid_url";
  }
}

export function daysFromNow(ms: number, now = Date.now()): number {
  return Math.floor((ms - now) / DAY_MS);
}
