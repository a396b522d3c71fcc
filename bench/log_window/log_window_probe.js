// Injected at document start into every page by the log window benchmark
// (test builds run the file named by VARNOX_TEST_PAGE_SCRIPT). In the log
// window it records, in performance.now() milliseconds:
//   logsAt   when the reply to the page's /logs request arrived (or its
//            stream worker's)
//   streamAt when the page (or its worker) had read all 100,000 lines
//   endAt    the first change of the list after that which shows the end mark
//   stalls   [start, length] of every gap over 16 ms in a heartbeat of
//            zero-delay timers (WebKit has no long-task API)
(() => {
  const MARK = "END-OF-LOG-BENCH";
  const EXPECT = 100000;
  const probe = (window.__LOG_PROBE__ = { stalls: [], lines: 0, reads: [] });
  // Counts the line feeds the page reads from /logs: the stream holds
  // EXPECT lines, and the lines repeat, so the end mark alone cannot tell
  // the last repetition from the first.
  const counting = (response) => {
    const body = response.body;
    if (!body) return;
    const getReader = body.getReader.bind(body);
    body.getReader = (...args) => {
      const reader = getReader(...args);
      const read = reader.read.bind(reader);
      reader.read = async () => {
        const piece = await read();
        if (piece.value) {
          probe.reads.push([performance.now(), piece.value.length]);
          for (let i = piece.value.indexOf(10); i >= 0; i = piece.value.indexOf(10, i + 1)) probe.lines++;
          if (probe.lines >= EXPECT && probe.streamAt === undefined) probe.streamAt = performance.now();
        }
        return piece;
      };
      return reader;
    };
  };
  const fetchBefore = window.fetch;
  window.fetch = function (input, init) {
    const reply = fetchBefore.call(this, input, init);
    const url = String((input && input.url) || input);
    if (url.includes("/logs") && probe.logsAt === undefined) {
      reply.then((response) => {
        if (probe.logsAt !== undefined) return;
        probe.logsAt = performance.now();
        counting(response);
      });
    }
    return reply;
  };
  // The log window reads /logs in a worker of its own, where this script does
  // not run: there the reply is the worker's "opened" message, and the
  // stream is read when an "entries" message says all lines have come (later
  // than the worker read them, so the window is not favoured).
  const WorkerBefore = window.Worker;
  if (WorkerBefore) {
    window.Worker = function (...args) {
      const worker = new WorkerBefore(...args);
      worker.addEventListener("message", ({ data }) => {
        if (!data || typeof data !== "object") return;
        if (data.kind === "opened" && probe.logsAt === undefined) probe.logsAt = performance.now();
        if (data.kind === "entries" && probe.logsAt !== undefined) {
          probe.lines = data.read;
          if (probe.lines >= EXPECT && probe.streamAt === undefined) probe.streamAt = performance.now();
        }
      });
      return worker;
    };
    window.Worker.prototype = WorkerBefore.prototype;
  }
  // The end: the first change of the list, after the whole stream was read,
  // that shows the mark (the last line of each repetition holds it).
  const observer = new MutationObserver(() => {
    if (probe.logsAt !== undefined && probe.endAt === undefined) probe.updates.push(performance.now());
    if (probe.endAt !== undefined || probe.streamAt === undefined) return;
    const list = document.querySelector("[data-log-list]");
    if (list && list.textContent.includes(MARK)) probe.endAt = performance.now();
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
  // Timer callbacks over 16 ms ([start, length, what]), to tell a long task
  // of the page's own (parsing, a list update) from the rendering between
  // tasks; the heartbeat's own callbacks are not wrapped.
  probe.tasks = [];
  const setTimeoutBefore = window.setTimeout;
  window.setTimeout = function (handler, ...rest) {
    if (typeof handler !== "function") return setTimeoutBefore.call(this, handler, ...rest);
    return setTimeoutBefore.call(
      this,
      (...args) => {
        const start = performance.now();
        try {
          return handler(...args);
        } finally {
          const length = performance.now() - start;
          if (length > 16) probe.tasks.push([start, length, String(handler).slice(0, 60)]);
        }
      },
      ...rest,
    );
  };
  const timed = (what, handler) =>
    function (...args) {
      const start = performance.now();
      try {
        return handler.apply(this, args);
      } finally {
        const length = performance.now() - start;
        if (length > 16) probe.tasks.push([start, length, what + String(handler).slice(0, 40)]);
      }
    };
  // Microtasks (React renders a store's change in one) and message-channel
  // tasks (React's scheduler runs its work in them).
  const queueMicrotaskBefore = window.queueMicrotask;
  window.queueMicrotask = (callback) => queueMicrotaskBefore(timed("microtask ", callback));
  const onmessage = Object.getOwnPropertyDescriptor(MessagePort.prototype, "onmessage");
  Object.defineProperty(MessagePort.prototype, "onmessage", {
    configurable: true,
    get() {
      return onmessage.get.call(this);
    },
    set(handler) {
      onmessage.set.call(this, typeof handler === "function" ? timed("message ", handler) : handler);
    },
  });
  // List updates (after each commit's script) and frames (before each rendering).
  probe.updates = [];
  probe.frames = [];
  const frame = (t) => {
    probe.frames.push(performance.now());
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    if (now - last > 16) probe.stalls.push([last, now - last]);
    last = now;
    setTimeoutBefore(tick, 0);
  };
  setTimeoutBefore(tick, 0);
  // What happened during a stall: timer callbacks, list updates and frames, in
  // milliseconds after its start.
  probe.inside = ([s, l]) => ({
    tasks: probe.tasks.filter(([t, d]) => t < s + l && t + d > s).map(([t, d, w]) => `${Math.round(t - s)}+${Math.round(d)} ${w}`),
    updates: probe.updates.filter((t) => t >= s && t <= s + l).map((t) => Math.round(t - s)),
    frames: probe.frames.filter((t) => t >= s && t <= s + l).map((t) => Math.round(t - s)),
    reads: ((r) => `${r.length} reads, ${Math.round(r.reduce((n, [, b]) => n + b, 0) / 1024)} KiB` + (r.length ? ` from ${Math.round(r[0][0] - s)} to ${Math.round(r[r.length - 1][0] - s)}` : ""))(
      probe.reads.filter(([t]) => t >= s && t <= s + l),
    ),
  });
  probe.longest = (from, to) =>
    probe.stalls.filter(([s, l]) => s < to && s + l > from).reduce((max, [, l]) => Math.max(max, l), 4);
})();
