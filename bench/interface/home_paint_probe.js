// Injected at document start by the interface benchmark (test builds run a
// file named by VARNOX_TEST_PAGE_SCRIPT in every page). It records, as wall
// clock milliseconds, when the home screen is first painted: a timer queued
// from the animation frame that follows the frame in which
// [data-screen="home"] entered the document runs once that frame is drawn.
// On the way it notes the page's own milestones, for the start-up profile:
// navigation start, the document received and parsed, the first element
// that the interface rendered into #root.
(() => {
  const probe = (window.__VARNOX_PROBE__ = { navigationAt: performance.timeOrigin });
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
          probe.documentReceivedAt = performance.timeOrigin + nav.responseEnd;
          probe.documentParsedAt = performance.timeOrigin + nav.domInteractive;
        }
        const scripts = performance.getEntriesByType("resource").filter((entry) => entry.name.endsWith(".js"));
        if (scripts.length) probe.scriptsReceivedAt = performance.timeOrigin + Math.max(...scripts.map((s) => s.responseEnd));
      }, 0),
    );
  });
  observer.observe(document, { childList: true, subtree: true });
})();
