import { createContext, useContext } from "react";
import type { ThemeController } from "./theme";

/** The window's theme controller, so the appearance row and the toasts follow it. */
export const ThemeContext = createContext<ThemeController>({ pref: "system", setPref: () => {} });

export function useTheme(): ThemeController {
  return useContext(ThemeContext);
}
