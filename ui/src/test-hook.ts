// Entry of test.html: exposes the bridge and every service module on
// window.varnoxTest so the native display tests can drive the platform from
// page script (e.g. through webkit_web_view_call_async_javascript_function
// with "return await window.varnoxTest.invoke(cmd, args)"). The interface
// never links to this page.
import * as platform from "./platform";

declare global {
  interface Window {
    varnoxTest?: typeof platform;
  }
}

window.varnoxTest = platform;
const status = document.getElementById("status");
if (status) status.textContent = "ready";
