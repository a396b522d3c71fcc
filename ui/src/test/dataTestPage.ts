// Entry of data-test.html: exposes the data layer on window.varnoxData for the
// native display tests and the configuration benchmark. The interface never
// links to this page.
import { pageHook } from "./pageHook";

window.varnoxData = pageHook;
const status = document.getElementById("status");
if (status) status.textContent = "ready";
