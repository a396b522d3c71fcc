// Injected at document start into every page by the log window benchmark
// (test builds run the file named by VARNOX_TEST_PAGE_SCRIPT). In the log
// window it records, in performance.now() milliseconds:
//   logsAt   when the reply to the page's /logs request arrived
//   streamAt when the page had read all 100,000 lines of the stream
//   endAt    the first change of the list after that which shows the end mark
//   stalls   [start, length] of every gap over 16 ms in a heartbeat of
//            zero-delay timers (WebKit has no long-task API)
(() => {
  const MARK = "END-OF-LOG-BENCH";
  const EXPECT = 100000;
  const probe = (window.__LOG_PROBE__ = { stalls: [], lines: 0 });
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
  // The end: the first change of the list, after the whole stream was read,
  // that shows the mark (the last line of each repetition holds it).
  const observer = new MutationObserver(() => {
    if (probe.endAt !== undefined || probe.streamAt === undefined) return;
    const list = document.querySelector("[data-log-list]");
    if (list && list.textContent.includes(MARK)) probe.endAt = performance.now();
  });
  observer.observe(document, { childList: true, subtree: true, characterData: true });
  let last = performance.now();
  const tick = () => {
    const now = performance.now();
    if (now - last > 16) probe.stalls.push([last, now - last]);
    last = now;
    setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  probe.longest = (from, to) =>
    probe.stalls.filter(([s, l]) => s < to && s + l > from).reduce((max, [, l]) => Math.max(max, l), 4);
})();
