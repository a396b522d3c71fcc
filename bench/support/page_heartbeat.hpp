#pragma once
// A script the page benchmarks run in the page under test to see its main
// thread stall: window.__beat.stalls holds [start, length] of every gap
// longer than 16 ms between two timer beats; window.__beat.longest(from, to)
// answers the longest gap that overlaps the interval (at least 4 ms, a
// timer's own clamp).
namespace varnox::bench {

inline constexpr const char* kPageHeartbeat = R"(
  if (!window.__beat) {
    const beat = (window.__beat = {stalls: [], running: true});
    let last = performance.now();
    const tick = () => {
      const now = performance.now();
      if (now - last > 16) beat.stalls.push([last, now - last]);
      last = now;
      if (beat.running) setTimeout(tick, 0);
    };
    setTimeout(tick, 0);
    beat.longest = (from, to) => Math.max(4, ...beat.stalls.filter(([s, l]) => s < to && s + l > from).map(([, l]) => l));
  }
  return true;)";

}  // namespace varnox::bench
