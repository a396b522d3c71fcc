// Starts the interface: the main window's services, then the root view,
// which takes over the build-time first frame where the page shows one.
import { createRoot, hydrateRoot } from "react-dom/client";
import { takeFirstFrame } from "./shell/firstFrame";
import { interfaceTree } from "./shell/interfaceTree";
import { startMainWindowServices } from "./shell/mainWindow";
import { setCurrentLanguage } from "./texts";

// The start-up profile's mark: every module of the first load has run.
performance.mark("varnox:entry");

// Until the preference is read, the page follows the desktop, or shows the
// preference that the first frame was drawn with.
if (!document.documentElement.dataset.theme) document.documentElement.dataset.theme = "system";

startMainWindowServices();

const container = document.getElementById("root")!;
const frameLanguage = takeFirstFrame(container);
if (frameLanguage) {
  // The texts are looked up in the frame's language, so the markup matches.
  setCurrentLanguage(frameLanguage);
  hydrateRoot(container, interfaceTree(), {
    onRecoverableError: (error) => console.warn("[shell] the first frame did not match the interface:", error),
  });
} else {
  createRoot(container).render(interfaceTree());
}
