// Entry of test.html: exposes the bridge and every service module on
// window.varnoxTest so the native display tests can drive the platform from
// page script (e.g. through webkit_web_view_call_async_javascript_function
// with "return await window.varnoxTest.invoke(cmd, args)"), and the engine
// and tray modules so they can drive ServiceControl and the tray as the
// interface does. The interface never links to this page.
import * as engine from "./engine";
import * as platform from "./platform";
import * as tray from "./tray";

const hook = { ...platform, engine, tray };

declare global {
  interface Window {
    varnoxTest?: typeof hook;
  }
}

window.varnoxTest = hook;
const status = document.getElementById("status");
if (status) status.textContent = "ready";
