import { lazy, Suspense, useCallback, useEffect, useMemo, useState } from "react";
import { Toaster } from "sonner";
import { useRisenSheetShown } from "../kit/risenSheets";
import { loadLanguage, type Language } from "../texts";
import { getDeveloperToggle } from "../settings";
import { UpdateProvider } from "../updater/UpdateProvider";
import { AppContext, type AppContextValue } from "./contexts";
import { Dock } from "./Dock";
import { EngineStateContext, useEngineStateSubscription } from "./engineContext";
import { rememberFirstFrame } from "./firstFrame";
import { useFirstPaint } from "./firstPaint";
import { createTemplateUpkeep } from "./maintenance";
import { ScreenHost } from "./ScreenHost";
import { StartupNotices } from "./StartupNotices";
import { useTheme } from "./ThemeContext";
import { mainInterfaceServices } from "./services";

// The dock is 56 px tall; toasts stand 12 px above it, or at the top while a
// sheet risen from the bottom covers the dock.
const TOAST_OFFSET = { bottom: 68, top: 16 };

const UpdateButton = lazy(() => import("../updater/UpdateButton"));

// One upkeep per page: the purge runs once for the page's life.
const templateUpkeep = createTemplateUpkeep({
  purge: () => mainInterfaceServices.purgeLegacyTemplateCache(),
  prime: () => mainInterfaceServices.primeTemplateCaches(),
});

function logWindowGeometry() {
  const viewport = window.visualViewport;
  console.info("[window-geometry:webview]", {
    innerWidth: window.innerWidth,
    innerHeight: window.innerHeight,
    outerWidth: window.outerWidth,
    outerHeight: window.outerHeight,
    devicePixelRatio: window.devicePixelRatio,
    screenWidth: window.screen.width,
    screenHeight: window.screen.height,
    screenAvailWidth: window.screen.availWidth,
    screenAvailHeight: window.screen.availHeight,
    visualViewportWidth: viewport ? viewport.width : null,
    visualViewportHeight: viewport ? viewport.height : null,
    visualViewportScale: viewport ? viewport.scale : null,
  });
}

/** Suppresses the webview's own context menu unless developer features are on (and until that is known). */
function useContextMenuPolicy() {
  useEffect(() => {
    let allowed = false;
    let alive = true;
    getDeveloperToggle().then(
      (on) => alive && (allowed = on),
      (error) => console.warn("[shell] reading the developer toggle failed:", error),
    );
    const onContextMenu = (event: MouseEvent) => {
      if (!allowed) event.preventDefault();
    };
    document.addEventListener("contextmenu", onContextMenu);
    return () => {
      alive = false;
      document.removeEventListener("contextmenu", onContextMenu);
    };
  }, []);
}

function useTemplateUpkeep() {
  useEffect(() => {
    void templateUpkeep.purgeOnce();
    void templateUpkeep.primeIfDue();
    const onFocus = () => void templateUpkeep.primeIfDue();
    window.addEventListener("focus", onFocus);
    return () => window.removeEventListener("focus", onFocus);
  }, []);
}

export function MainInterface() {
  const engineState = useEngineStateSubscription();
  const { pref } = useTheme();
  // The update button's module is fetched after the home screen is drawn.
  const painted = useFirstPaint();
  const [activeScreen, setActiveScreen] = useState("home");
  const sheetRisen = useRisenSheetShown();
  const [languageMark, setLanguageMark] = useState<Language | "">("");
  const [, relabel] = useState(0);
  const [deepLinkUrl, setDeepLinkUrl] = useState("");
  const [deepLinkApplyUrl, setDeepLinkApplyUrl] = useState("");
  const [deepLinkApplyAutoStart, setDeepLinkApplyAutoStart] = useState(true);
  const [pendingDeepLinkChecked, setPendingDeepLinkChecked] = useState(false);

  useTemplateUpkeep();
  useContextMenuPolicy();

  useEffect(() => {
    logWindowGeometry();
    void mainInterfaceServices.removeDuplicateSubscriptions().catch((error) =>
      console.warn("[subscriptions] removing duplicate rows failed:", error),
    );
    // The dock labels are looked up again once the language is known.
    void loadLanguage().then((language) => {
      rememberFirstFrame({ language });
      relabel((n) => n + 1);
    });
  }, []);

  useEffect(
    () =>
      mainInterfaceServices.startDeepLinkIntake({
        onApply: (url) => {
          setDeepLinkApplyUrl(url);
          setActiveScreen("home");
        },
        onShow: (url) => {
          setDeepLinkUrl(url);
          setActiveScreen("configuration");
        },
        onFirstCheckDone: () => setPendingDeepLinkChecked(true),
      }),
    [],
  );

  const handleLanguageChange = useCallback((language: Language) => {
    rememberFirstFrame({ language });
    setLanguageMark(language);
  }, []);

  const app = useMemo<AppContextValue>(
    () => ({
      activeScreen,
      setActiveScreen,
      handleLanguageChange,
      deepLinkUrl,
      setDeepLinkUrl,
      deepLinkApplyUrl,
      setDeepLinkApplyUrl,
      deepLinkApplyAutoStart,
      setDeepLinkApplyAutoStart,
      pendingDeepLinkChecked,
    }),
    [activeScreen, handleLanguageChange, deepLinkUrl, deepLinkApplyUrl, deepLinkApplyAutoStart, pendingDeepLinkChecked],
  );

  const ApplyFlow = mainInterfaceServices.DeepLinkApplyModal;

  return (
    <EngineStateContext.Provider value={engineState}>
      <AppContext.Provider value={app}>
        <UpdateProvider>
          <main className="varnox-surface">
            <div className="relative flex min-h-0 flex-1 flex-col">
              <ScreenHost screen={activeScreen} languageMark={languageMark} />
              {activeScreen === "home" && painted && (
                <div className="absolute top-3 right-3 z-10">
                  <Suspense fallback={null}>
                    <UpdateButton />
                  </Suspense>
                </div>
              )}
            </div>
            <Dock activeScreen={activeScreen} onSelect={setActiveScreen} />
          </main>
          {ApplyFlow && <ApplyFlow />}
          <StartupNotices />
          {/* Above the dock, where a toast covers neither the power tile nor a screen's header and back button. */}
          <Toaster position={sheetRisen ? "top-center" : "bottom-center"} offset={TOAST_OFFSET} mobileOffset={TOAST_OFFSET} duration={2000} theme={pref} />
        </UpdateProvider>
      </AppContext.Provider>
    </EngineStateContext.Provider>
  );
}
