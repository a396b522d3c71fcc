import { createContext, useContext } from "react";
import type { Language } from "../texts";

export type ScreenId = "home" | "configuration" | "settings" | "developer_options" | "router_settings";

/** The main interface's navigation and deep-link state, shared with every screen. */
export interface AppContextValue {
  activeScreen: string;
  setActiveScreen: (screen: string) => void;
  handleLanguageChange: (language: Language) => void;
  deepLinkUrl: string;
  setDeepLinkUrl: (url: string) => void;
  deepLinkApplyUrl: string;
  setDeepLinkApplyUrl: (url: string) => void;
  deepLinkApplyAutoStart: boolean;
  setDeepLinkApplyAutoStart: (autoStart: boolean) => void;
  pendingDeepLinkChecked: boolean;
}

const nothing = () => {};

/** What a screen sees outside the main interface. */
export const detachedAppContext: AppContextValue = {
  activeScreen: "home",
  setActiveScreen: nothing,
  handleLanguageChange: nothing,
  deepLinkUrl: "",
  setDeepLinkUrl: nothing,
  deepLinkApplyUrl: "",
  setDeepLinkApplyUrl: nothing,
  deepLinkApplyAutoStart: true,
  setDeepLinkApplyAutoStart: nothing,
  pendingDeepLinkChecked: false,
};

export const AppContext = createContext<AppContextValue>(detachedAppContext);

export function useAppContext(): AppContextValue {
  return useContext(AppContext);
}
