import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { InterfaceRoot } from "./InterfaceRoot";
import { startMainWindowServices } from "./shell/mainWindow";
import "./index.css";

// Until the preference is read, the page follows the desktop.
document.documentElement.dataset.theme = "system";

startMainWindowServices();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <InterfaceRoot />
  </StrictMode>,
);
