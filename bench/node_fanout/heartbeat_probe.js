// Injected at document start into every page by the node fan-out benchmark
// (test builds run the file named by VARNOX_TEST_PAGE_SCRIPT). A heartbeat
// of zero-delay timers records [start, length] of every gap over 16 ms, as
// WebKit has no long-task API; longest(from, to) answers the longest gap
// overlapping an interval of performance.now() milliseconds.
(() => {
  const beat = (window.__BEAT__ = { stalls: [] });
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    if (now - last > 16) beat.stalls.push([last, now - last]);
    last = now;
    setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  beat.longest = (from, to) =>
    beat.stalls.filter(([s, l]) => s < to && s + l > from).reduce((max, [, l]) => Math.max(max, l), 4);
})();
