// Injected at document start by the interface benchmark (test builds run a
// file named by VARNOX_TEST_PAGE_SCRIPT in every page). It records, as wall
// clock milliseconds, when the home screen is first painted: a timer queued
// from the animation frame that follows the frame in which
// [data-screen="home"] entered the document runs once that frame is drawn.
// On the way it notes the page's own milestones, for the start-up profile:
// navigation start, the document received and parsed, the scripts received
// (where the engine times them), the entry module's start, the first element
// in #root, the interface live (hydrated or rendered).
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
          probe.documentRequestedAt = at(nav.requestStart);
          probe.documentAnsweredAt = at(nav.responseStart);
          probe.documentReceivedAt = at(nav.responseEnd);
          probe.documentParsedAt = at(nav.domInteractive);
        }
        const [contentful] = performance.getEntriesByName("first-contentful-paint");
        if (contentful) probe.firstContentfulPaintAt = at(contentful.startTime);
        const scripts = performance.getEntriesByType("resource").filter((entry) => entry.name.endsWith(".js"));
        if (scripts.length) probe.scriptsReceivedAt = at(Math.max(...scripts.map((s) => s.responseEnd)));
        const mark = (name) => performance.getEntriesByName(name, "mark")[0];
        // The interface is live once its root has committed: a build that
        // draws its first frame from the page marks it; one that renders it
        // is live at its first render.
        const live = setInterval(() => {
          if (mark("varnox:entry")) probe.entryStartAt = at(mark("varnox:entry").startTime);
          const interactive = mark("varnox:interactive");
          if (interactive) probe.interactiveAt = at(interactive.startTime);
          else if (!document.documentElement.hasAttribute("data-first-frame")) probe.interactiveAt = probe.firstRenderAt;
          if (probe.interactiveAt) clearInterval(live);
        }, 20);
      }, 0),
    );
  });
  observer.observe(document, { childList: true, subtree: true });
})();
