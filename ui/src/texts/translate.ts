// Every text the interface shows, looked up by key in the dictionary of the
// page's current language. A missing entry never fails: it shows the
// fallback, or the key itself, with a console warning; the other language's
// dictionary is never consulted.
import { setDialogButtonLabels } from "../platform/dialog";
import { getLanguage } from "../settings";
import { en } from "./en";
import { zh } from "./zh";

export type Language = "en" | "zh";
export type TextKey = keyof typeof en;
export type TextParams = Record<string, string | number>;

const dictionaries: Record<Language, Record<string, string>> = { en, zh };

let current: Language = "en";

export function currentLanguage(): Language {
  return current;
}

function adopt(language: unknown): Language {
  current = language === "zh" ? "zh" : "en";
  setDialogButtonLabels({ ok: dictionaries[current].ok, cancel: dictionaries[current].cancel });
  if (typeof document !== "undefined") document.documentElement.lang = current;
  return current;
}

/** For tests and for the language switch: make `language` current ("zh" or else "en"). */
export function setCurrentLanguage(language: unknown): Language {
  return adopt(language);
}

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

/** Replaces every "{{ name }}" placeholder (spaces inside the braces allowed) by its parameter. */
export function fillPlaceholders(text: string, params: TextParams): string {
  let out = text;
  for (const [name, value] of Object.entries(params)) {
    out = out.replace(new RegExp(`\\{\\{\\s*${escapeRegExp(name)}\\s*\\}\\}`, "g"), () => String(value));
  }
  return out;
}

export function translate(key: string, fallback?: string): string;
export function translate(key: string, params: TextParams, fallback?: string): string;
export function translate(key: string, second?: string | TextParams, third?: string): string {
  const params = typeof second === "object" && second !== null ? second : undefined;
  const fallback = typeof second === "string" ? second : third;
  const entry = dictionaries[current][key];
  let text: string;
  if (entry === undefined) {
    console.warn(`Translation for "${key}" not found in "${current}"`);
    text = fallback ?? key;
  } else {
    text = entry;
  }
  return params ? fillPlaceholders(text, params) : text;
}

/** Sets the current language from the stored setting or the system locale; English when that fails. */
export async function loadLanguage(): Promise<Language> {
  try {
    return adopt(await getLanguage());
  } catch (error) {
    console.error("Failed to initialize language:", error);
    return adopt("en");
  }
}

/** The same, after the settings screen has stored a new language. */
export async function reloadLanguage(): Promise<Language> {
  return adopt(await getLanguage());
}
