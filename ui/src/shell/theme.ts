// The colour theme of every window. The preference is "light", "dark" or
// "system"; the document root carries it in data-theme, which the style
// sheet reads. Controllers of one window meet through a DOM event, those of
// different windows through the application-wide event of the same name.
import { useCallback, useEffect, useRef, useState } from "react";
import { setNativeWindowTheme } from "../backend/commands";
import { emit, listen, window as windows } from "../platform";
import { getThemePref, setThemePref, themePrefOf, type ThemePref } from "../settings";
import { rememberFirstFrame } from "./firstFrame";

export const THEME_CHANGE_EVENT = "varnox:theme-change";
const THEME_PREFS: readonly string[] = ["light", "dark", "system"];

export function setDocumentTheme(pref: ThemePref): void {
  document.documentElement.dataset.theme = pref;
}

/** Tells the window and the backend; null means: follow the desktop. Failures are only logged. */
export async function applyNativeTheme(pref: ThemePref): Promise<void> {
  const value = pref === "system" ? null : pref;
  try {
    await windows.getCurrentWindow().setTheme(value);
  } catch (error) {
    console.warn("[theme] window.setTheme failed:", error);
  }
  try {
    await setNativeWindowTheme(value);
  } catch (error) {
    console.warn("[theme] set_native_window_theme failed:", error);
  }
}

export interface ThemeController {
  pref: ThemePref;
  setPref: (pref: ThemePref) => void;
}

export function useThemeController(): ThemeController {
  const [pref, setPrefState] = useState<ThemePref>("system");
  const current = useRef<ThemePref>("system");

  const adopt = useCallback((next: ThemePref) => {
    setDocumentTheme(next);
    rememberFirstFrame({ theme: next });
    current.current = next;
    setPrefState(next);
    void applyNativeTheme(next);
  }, []);

  useEffect(() => {
    let alive = true;
    getThemePref().then(
      (stored) => alive && adopt(themePrefOf(stored)),
      (error) => {
        console.warn("[theme] reading the preference failed:", error);
        if (alive) adopt("system");
      },
    );

    const onDomEvent = (event: Event) => {
      const value = (event as CustomEvent<unknown>).detail;
      if (typeof value === "string" && value !== "") adopt(themePrefOf(value));
    };
    window.addEventListener(THEME_CHANGE_EVENT, onDomEvent);

    let unlisten: (() => void) | null = null;
    void listen<unknown>(THEME_CHANGE_EVENT, ({ payload }) => {
      if (typeof payload === "string" && THEME_PREFS.includes(payload)) adopt(payload as ThemePref);
    }).then((fn) => {
      if (alive) unlisten = fn;
      else fn();
    });

    // While following the desktop, tell the native side at each change of it.
    const media = window.matchMedia?.("(prefers-color-scheme: dark)");
    const onScheme = () => {
      if (current.current === "system") void applyNativeTheme("system");
    };
    media?.addEventListener("change", onScheme);

    return () => {
      alive = false;
      window.removeEventListener(THEME_CHANGE_EVENT, onDomEvent);
      unlisten?.();
      media?.removeEventListener("change", onScheme);
    };
  }, [adopt]);

  const setPref = useCallback(
    (next: ThemePref) => {
      adopt(next);
      window.dispatchEvent(new CustomEvent(THEME_CHANGE_EVENT, { detail: next }));
      emit(THEME_CHANGE_EVENT, next).catch(() => {});
      setThemePref(next).catch((error) => console.warn("[theme] storing the preference failed:", error));
    },
    [adopt],
  );

  return { pref, setPref };
}
