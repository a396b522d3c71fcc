// Injected at document start by the tray benchmark (test builds run a file
// named by VARNOX_TEST_PAGE_SCRIPT in every page). It keeps a record of the
// page's interval timers of the tray poll's period, so that the benchmark can
// stop and restart that poll alone: the home screen's own checks (the
// reachability probe, the captive-portal check) run on timeouts and go on.
(() => {
  const TRAY_POLL_MS = 500; // POLL_INTERVAL_MS of ui/src/tray/trayMenu.ts
  const start = window.setInterval.bind(window);
  const clear = window.clearInterval.bind(window);
  // The id the page holds -> the poll's handler and its current native timer.
  const polls = new Map();
  window.setInterval = (handler, delay, ...args) => {
    const id = start(handler, delay, ...args);
    if (delay === TRAY_POLL_MS) polls.set(id, { handler, delay, args, native: id });
    return id;
  };
  window.clearInterval = (id) => {
    const poll = polls.get(id);
    polls.delete(id);
    clear(poll && poll.native !== null ? poll.native : id);
  };
  window.__VARNOX_TRAY_POLL__ = {
    count: () => polls.size,
    pause() {
      for (const poll of polls.values()) {
        if (poll.native !== null) clear(poll.native);
        poll.native = null;
      }
    },
    resume() {
      for (const poll of polls.values()) poll.native ??= start(poll.handler, poll.delay, ...poll.args);
    },
  };
})();
