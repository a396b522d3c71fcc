// Dates and times as the interface's language writes them: one date format
// per language, and relative times in words of that language (never the
// system locale's, which may differ from the language chosen in the app).
import { currentLanguage, type Language } from "./translate";

const LOCALES: Record<Language, string> = { en: "en-US", zh: "zh-CN" };

const locale = (language: Language = currentLanguage()) => LOCALES[language];

/** A calendar date: "Jan 27, 2027" in English, "2027年1月27日" in Chinese. */
export function formatDate(ms: number, language?: Language): string {
  return new Intl.DateTimeFormat(locale(language), { year: "numeric", month: "short", day: "numeric" }).format(ms);
}

/** A date with its time of day, in the same date format. */
export function formatDateTime(ms: number, language?: Language): string {
  return new Intl.DateTimeFormat(locale(language), { year: "numeric", month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" }).format(ms);
}

/** The time from `now` to `ms` in words: seconds, minutes, hours, then days ("4 minutes ago", "4分钟前"). */
export function formatTimeSince(ms: number, now = Date.now(), language?: Language): string {
  const format = new Intl.RelativeTimeFormat(locale(language), { numeric: "auto" });
  const seconds = Math.round((ms - now) / 1000);
  const abs = Math.abs(seconds);
  if (abs < 60) return format.format(seconds, "second");
  if (abs < 3600) return format.format(Math.round(seconds / 60), "minute");
  if (abs < 86_400) return format.format(Math.round(seconds / 3600), "hour");
  return format.format(Math.round(seconds / 86_400), "day");
}
