// Injected at document start by the interface benchmark (test builds run a
// file named by VARNOX_TEST_PAGE_SCRIPT in every page). It records, as wall
// clock milliseconds, when the home screen is first painted: a timer queued
// from the animation frame that follows the frame in which
// [data-screen="home"] entered the document runs once that frame is drawn.
(() => {
  const probe = (window.__VARNOX_PROBE__ = {});
  const observer = new MutationObserver(() => {
    if (probe.homeInDocumentAt || !document.querySelector('[data-screen="home"]')) return;
    probe.homeInDocumentAt = Date.now();
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => (probe.homePaintedAt = Date.now()), 0));
  });
  observer.observe(document, { childList: true, subtree: true });
})();
