// The bare page of the log window benchmark's steady run, run as a function
// body in a plain test page of the app: it reads /logs as the log window
// does and appends each line to a plain virtual list, what a line must cost
// at the least. One frame's lines are shown together; only the rows in view
// exist, each written once (rows are kept by the line they show); the list
// keeps the newest 10,000 lines and follows the newest. Rows have a fixed
// height in the log window's font, and the time of reception as in the window.
// `secret` is passed by the benchmark. window.__BARE__.shown counts the
// lines appended, window.__BARE__.count the lines kept.
const CAP = 10000;
const ROW = 17;
document.documentElement.style.cssText = "margin:0;height:100%";
document.body.style.cssText = "margin:0;height:100%";
document.body.textContent = "";
const scroller = document.createElement("div");
scroller.style.cssText = "height:100vh;overflow-y:auto;contain:strict;font:11px/" + ROW + "px ui-monospace,'DejaVu Sans Mono',monospace";
const spacer = document.createElement("div");
spacer.style.cssText = "position:relative;width:100%";
scroller.append(spacer);
document.body.append(scroller);

const lines = new Array(CAP);
let first = 0; // sequence number of the oldest line kept
let end = 0; // sequence number of the next line
const rows = new Map(); // sequence number -> row element
const bare = (window.__BARE__ = { shown: 0, count: 0 });

const render = () => {
  frame = 0;
  const count = end - first;
  spacer.style.height = count * ROW + "px";
  const view = scroller.clientHeight;
  const top = Math.max(0, count * ROW - view);
  const from = first + Math.floor(top / ROW);
  for (const [seq, row] of rows)
    if (seq < from) {
      row.remove();
      rows.delete(seq);
    }
  for (const [seq, row] of rows) row.style.top = (seq - first) * ROW + "px";
  for (let seq = from; seq < end; seq++) {
    if (rows.has(seq)) continue;
    const [time, text] = lines[seq % CAP];
    const row = document.createElement("div");
    row.style.cssText = "position:absolute;left:0;right:0;white-space:pre;padding:0 12px;top:" + (seq - first) * ROW + "px";
    row.textContent = time + "  " + text;
    spacer.append(row);
    rows.set(seq, row);
  }
  scroller.scrollTop = scroller.scrollHeight;
  bare.count = count;
};
let frame = 0;

const response = await fetch("http://127.0.0.1:9191/logs", { headers: { Authorization: "Bearer " + secret } });
const reader = response.body.getReader();
const decoder = new TextDecoder();
(async () => {
  let rest = "";
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    const text = rest + decoder.decode(value, { stream: true });
    const parts = text.split("\n");
    rest = parts.pop();
    const time = new Date().toTimeString().slice(0, 8);
    for (const part of parts) {
      if (!part.trim()) continue;
      let entry;
      try {
        entry = JSON.parse(part);
      } catch {
        continue;
      }
      lines[end % CAP] = [time, "[" + entry.type + "] " + entry.payload];
      end++;
      if (end - first > CAP) first = end - CAP;
      bare.shown++;
    }
    if (!frame) frame = requestAnimationFrame(render);
  }
})();
return true;
