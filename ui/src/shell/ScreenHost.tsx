import { lazy, Suspense, type ComponentType, type LazyExoticComponent } from "react";
import { Spinner } from "../kit";
import HomeScreen from "../screens/home";

// Only the home screen is part of the first load; the others are fetched on
// first use so the main window is drawn without waiting for them.
const lazyScreens: Record<string, LazyExoticComponent<ComponentType>> = {
  configuration: lazy(() => import("../screens/subscriptions")),
  settings: lazy(() => import("../screens/settings")),
  developer_options: lazy(() => import("../screens/developer")),
  router_settings: lazy(() => import("../screens/rules")),
};

function Loading() {
  return (
    <div className="grid h-full place-items-center">
      <Spinner size="lg" />
    </div>
  );
}

/**
 * The screen area. Its content is identified by the screen id and the
 * language mark together, so either change creates the screen afresh (its
 * state starts over and its texts are looked up again) and fades it in.
 */
export function ScreenHost({ screen, languageMark }: { screen: string; languageMark: string }) {
  const Screen = screen === "home" ? HomeScreen : lazyScreens[screen];
  return (
    <div className="relative min-h-0 flex-1" style={{ height: "calc(100vh - 56px)" }}>
      {Screen && (
        <div key={`${screen}:${languageMark}`} className="varnox-fade-in h-full" data-screen={screen}>
          <Suspense fallback={<Loading />}>
            <Screen />
          </Suspense>
        </div>
      )}
    </div>
  );
}
