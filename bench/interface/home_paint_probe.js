// Injected at document start by the interface benchmark (test builds run a
// file named by VARNOX_TEST_PAGE_SCRIPT in every page). It records, as wall
// clock milliseconds, when the home screen is first painted: a timer queued
// from the animation frame that follows the frame in which
// [data-screen="home"] entered the document runs once that frame is drawn.
// On the way it notes the page's own milestones, for the start-up profile:
// navigation start, the document received and parsed, the scripts requested
// and received, the entry module's start, the first element that the
// interface rendered into #root; and each script's request and response, for
// the detailed profile.
(() => {
  const probe = (window.__VARNOX_PROBE__ = { navigationAt: performance.timeOrigin });
  const at = (relative) => performance.timeOrigin + relative;
  const observer = new MutationObserver(() => {
    const root = document.getElementById("root");
    if (!probe.firstRenderAt && root && root.firstElementChild) probe.firstRenderAt = Date.now();
    if (probe.homeInDocumentAt || !document.querySelector('[data-screen="home"]')) return;
    probe.homeInDocumentAt = Date.now();
    observer.disconnect();
    requestAnimationFrame(() =>
      setTimeout(() => {
        probe.homePaintedAt = Date.now();
        const [nav] = performance.getEntriesByType("navigation");
        if (nav) {
          probe.documentReceivedAt = at(nav.responseEnd);
          probe.documentParsedAt = at(nav.domInteractive);
        }
        const scripts = performance.getEntriesByType("resource").filter((entry) => /\.(js|css)$/.test(entry.name));
        const js = scripts.filter((entry) => entry.name.endsWith(".js"));
        if (js.length) {
          probe.scriptsRequestedAt = at(Math.min(...js.map((s) => s.startTime)));
          probe.scriptsReceivedAt = at(Math.max(...js.map((s) => s.responseEnd)));
        }
        const mark = (name) => performance.getEntriesByName(name, "mark")[0];
        if (mark("varnox:entry")) probe.entryStartAt = at(mark("varnox:entry").startTime);
        probe.resources = scripts.map((s) => ({
          name: s.name.replace(/^.*\//, ""),
          start: at(s.startTime),
          responseStart: at(s.responseStart),
          end: at(s.responseEnd),
        }));
      }, 0),
    );
  });
  observer.observe(document, { childList: true, subtree: true });
})();
