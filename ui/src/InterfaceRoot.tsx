import { lazy, Suspense, useEffect, useState } from "react";
import { MotionProvider } from "./kit/MotionProvider";
import { firstViewCommitted } from "./shell/firstPaint";
import { MainInterface } from "./shell/MainInterface";
import { useThemeController } from "./shell/theme";
import { ThemeContext } from "./shell/ThemeContext";
import { readWindowTag, viewForTag, type WindowView } from "./shell/windowTag";

const LogWindow = lazy(() => import("./logwindow/LogWindow"));

/** Every window's root: the theme controller, then the view its window tag names. */
export function InterfaceRoot({ search = window.location.search }: { search?: string }) {
  const theme = useThemeController();
  // The tag is read before the first render, so the first frame already
  // shows the window's view instead of an empty page first.
  const [view] = useState<WindowView>(() => {
    const { tag, present } = readWindowTag(search);
    if (!present) console.warn("No windowTag found in URL, defaulting to main window");
    return viewForTag(tag);
  });

  useEffect(() => firstViewCommitted(), []);

  return (
    <ThemeContext.Provider value={theme}>
      <MotionProvider>
        {view === "main" && <MainInterface />}
        {view === "log" && (
          <Suspense fallback={null}>
            <LogWindow />
          </Suspense>
        )}
      </MotionProvider>
    </ThemeContext.Provider>
  );
}
