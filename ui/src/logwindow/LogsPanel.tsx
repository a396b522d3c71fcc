import { Funnel, MessageSquare } from "lucide-react";
import { memo, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from "react";
import type { LogEntry } from "../engine";
import { translate } from "../texts";
import { filterMatcher, highlightParts } from "./highlight";
import type { LogFeed, LogRing } from "./logRing";
import { RowOffsets } from "./rowOffsets";

/** Distance from the bottom under which the panel counts as scrolled to the end. */
export const AUTO_SCROLL_SLACK_PX = 5;
// Used until the first row of the page has been measured (and where nothing is laid out).
const FALLBACK_ROW_PX = 19;
const TIME_COLUMN_MIN_PX = 72;
const ROW_GAP_PX = 8;
const ROW_PADDING_PX = 24;

/** The entries whose message contains the filter text (literal, any letter case). */
export function shownEntries(entries: readonly LogEntry[], filter: string): readonly LogEntry[] {
  const matcher = filterMatcher(filter);
  return matcher ? entries.filter((entry) => matcher.test(entry.message)) : entries;
}

/** Text metrics of a row, taken once from a laid-out probe row. */
export interface RowMetrics {
  charPx: number;
  linePx: number;
  basePx: number;
}

/**
 * A row's height in pixels, worked out from its text: rows are monospace and
 * break at any character, so each of the message's own lines takes its
 * length over the columns that fit, at least one. Characters wider than a
 * column (CJK, emoji) make a row taller than this; the row's resize report
 * then corrects it.
 */
export function rowHeight(message: string, messagePx: number, metrics: RowMetrics | null): number {
  if (!metrics || metrics.charPx <= 0 || messagePx <= 0) return FALLBACK_ROW_PX;
  const columns = Math.max(1, Math.floor(messagePx / metrics.charPx));
  let lines = 0;
  let from = 0;
  for (;;) {
    const end = message.indexOf("\n", from);
    const length = (end < 0 ? message.length : end) - from;
    lines += Math.max(1, Math.ceil(length / columns));
    if (end < 0) break;
    from = end + 1;
  }
  return Math.round(metrics.basePx + lines * metrics.linePx);
}

/**
 * An entry's row height as rowHeight gives it for its message. The message
 * is its type and payload put together, so when neither holds a line break
 * its length alone is enough: the text itself is not read (nor built, for
 * thousands of rows at a time).
 */
export function entryHeight(entry: LogEntry, messagePx: number, metrics: RowMetrics | null): number {
  if (!metrics || metrics.charPx <= 0 || messagePx <= 0) return FALLBACK_ROW_PX;
  if (entry.payload.includes("\n") || entry.type.includes("\n")) return rowHeight(entry.message, messagePx, metrics);
  const columns = Math.max(1, Math.floor(messagePx / metrics.charPx));
  return Math.round(metrics.basePx + Math.max(1, Math.ceil(entry.message.length / columns)) * metrics.linePx);
}

/** The width left to a row's message in a list `listPx` wide. */
export function messageWidth(listPx: number, metrics: RowMetrics | null): number {
  if (!metrics) return 0;
  return listPx - ROW_PADDING_PX - Math.max(TIME_COLUMN_MIN_PX, 8 * metrics.charPx) - ROW_GAP_PX;
}

function measureRowMetrics(list: HTMLElement): RowMetrics | null {
  const probe = document.createElement("div");
  probe.className = "varnox-logrow";
  probe.setAttribute("aria-hidden", "true");
  probe.style.cssText = "position:absolute;visibility:hidden;left:0;top:0;width:max-content";
  const text = document.createElement("span");
  probe.append(text);
  list.append(probe);
  try {
    text.textContent = "0".repeat(64);
    const one = probe.getBoundingClientRect().height;
    const charPx = text.getBoundingClientRect().width / 64;
    text.textContent = "0\n0";
    const linePx = probe.getBoundingClientRect().height - one;
    if (!(charPx > 0 && linePx > 0)) return null;
    return { charPx, linePx, basePx: one - linePx };
  } finally {
    probe.remove();
  }
}

/**
 * The rows the list shows and where each lies: every entry of the ring, or
 * those the filter keeps, keyed by their sequence numbers. Brought up to the
 * ring on each change at the cost of what changed (rows dropped at the start,
 * rows added at the end); a new filter or width works every row out again.
 */
export class ShownRows {
  readonly offsets: RowOffsets;
  private filter: string | null = null;
  private matcher: RegExp | null = null;
  private messagePx = Number.NaN;
  private metrics: RowMetrics | null = null;
  private nextSeq = 0;
  private firstSeq = 0;
  // Heights laid out otherwise than worked out from the text, by sequence number.
  private readonly measured = new Map<number, number>();

  constructor(capacity: number) {
    this.offsets = new RowOffsets(capacity);
  }

  sync(ring: LogRing<LogEntry>, filter: string, messagePx: number, metrics: RowMetrics | null): void {
    const resized = messagePx !== this.messagePx || metrics !== this.metrics;
    if (resized || filter !== this.filter) {
      if (resized) this.measured.clear();
      this.filter = filter;
      this.matcher = filterMatcher(filter);
      this.messagePx = messagePx;
      this.metrics = metrics;
      this.offsets.clear();
      this.nextSeq = ring.firstSeq;
    }
    const first = ring.firstSeq;
    if (first !== this.firstSeq) {
      this.firstSeq = first;
      this.offsets.dropBefore(first);
      for (const seq of this.measured.keys()) if (seq < first) this.measured.delete(seq);
    }
    const end = ring.endSeq;
    for (let seq = Math.max(this.nextSeq, first); seq < end; seq++) {
      const entry = ring.bySeq(seq);
      if (this.matcher && !this.matcher.test(entry.message)) continue;
      this.offsets.push(seq, (this.measured.size > 0 ? this.measured.get(seq) : undefined) ?? entryHeight(entry, messagePx, metrics));
    }
    this.nextSeq = end;
  }

  /** A row's laid-out height; true when the rows moved. */
  measure(seq: number, height: number): boolean {
    const index = this.offsets.indexOfKey(seq);
    if (index < 0 || !this.offsets.setHeight(index, height)) return false;
    this.measured.set(seq, height);
    return true;
  }
}

// Rows mounted beyond each edge of the visible part, so that a scroll shows
// rows at once; while following the end, rows nobody sees would only add to
// what each update lays out.
export const OVERSCAN = 12;
export const OVERSCAN_FOLLOWING = 2;

/** The first and last index of the rows to mount for a view `viewPx` high whose top is at `top`. */
export function mountedRange(offsets: RowOffsets, top: number, viewPx: number, overscan = OVERSCAN): [number, number] {
  if (offsets.count === 0) return [0, -1];
  const first = offsets.indexAt(top);
  const last = offsets.indexAt(top + Math.max(0, viewPx));
  return [Math.max(0, first - overscan), Math.min(offsets.count - 1, last + overscan)];
}

// Text of printable ASCII and line breaks fills whole columns of a monospace
// font, so the height worked out for it is the laid-out one; other text (tabs,
// wide or combining characters) may not.
const UNSURE_WIDTH = /[^\x20-\x7e\n]/;

/** Whether a row's laid-out height may differ from the one worked out from its text. */
export function needsMeasuring(message: string): boolean {
  return UNSURE_WIDTH.test(message);
}

const ROW_CLASS = "varnox-logrow varnox-selectable hover:bg-[var(--varnox-row-active)]";

/** A row element and what it shows. */
interface RowElement {
  el: HTMLDivElement;
  time: Text;
  message: HTMLSpanElement;
  entry: LogEntry | null;
  seq: number;
  filter: string;
  observed: boolean;
}

/**
 * The list's row elements, written without a framework: an update of the
 * list sets the text of the rows whose line changed and nothing else, where
 * rendering them as components cost a pass over every row's component and
 * effects on each update, tens of milliseconds of the page's thread on a
 * flood of lines. Text is always set as text (text nodes and textContent,
 * never markup).
 *
 * A line keeps its element while it stays in view, so an update writes only
 * the lines that came into view: one row for a new line while following the
 * newest, rather than every row in view (each of them then laid out and
 * painted again), and a selection stays on its line while lines arrive and
 * leave. The elements of lines that left are taken for the lines that came,
 * so a flood that replaces every row creates none.
 */
export class RowWriter {
  private container: HTMLElement | null = null;
  private bySeq = new Map<number, RowElement>();

  /**
   * Makes `container`'s children the rows of `rows` in that order, each
   * showing its entry; rows whose text may not fill
   * whole columns are watched by `observer`.
   */
  write(container: HTMLElement, rows: readonly { seq: number; entry: LogEntry }[], filter: string, observer: ResizeObserver | null): void {
    if (container !== this.container) {
      // A new list (the last one left with its rows): its rows are unwatched.
      for (const row of this.bySeq.values()) if (row.observed) observer?.unobserve(row.el);
      this.container = container;
      this.bySeq = new Map();
    }
    // Rows whose line left, taken out first so that the rows that stay are
    // never moved past them.
    const wanted = new Set<number>();
    for (const { seq } of rows) wanted.add(seq);
    const spare: RowElement[] = [];
    for (const [seq, row] of this.bySeq) {
      if (wanted.has(seq)) continue;
      row.el.remove();
      spare.push(row);
      this.bySeq.delete(seq);
    }
    const next = new Map<number, RowElement>();
    let cursor = container.firstChild;
    for (const { seq, entry } of rows) {
      let row = this.bySeq.get(seq);
      if (row) this.bySeq.delete(seq);
      else row = spare.pop() ?? createRow();
      next.set(seq, row);
      if (row.entry !== entry || row.seq !== seq || row.filter !== filter) fillRow(row, entry, seq, filter, observer);
      if (row.el === cursor) cursor = cursor.nextSibling;
      else container.insertBefore(row.el, cursor);
    }
    for (const row of spare) if (row.observed) observer?.unobserve(row.el);
    this.bySeq = next;
  }
}

function createRow(): RowElement {
  const el = document.createElement("div");
  el.className = ROW_CLASS;
  el.setAttribute("data-logrow", "");
  const timeSpan = document.createElement("span");
  timeSpan.className = "varnox-logrow-time tabular-nums";
  const time = document.createTextNode("");
  timeSpan.append(time);
  const message = document.createElement("span");
  message.className = "varnox-logrow-message";
  el.append(timeSpan, message);
  return { el, time, message, entry: null, seq: -1, filter: "", observed: false };
}

function fillRow(row: RowElement, entry: LogEntry, seq: number, filter: string, observer: ResizeObserver | null): void {
  if (row.seq !== seq) row.el.dataset.seq = String(seq);
  if (row.time.data !== entry.timestamp) row.time.data = entry.timestamp;
  if (row.entry !== entry || row.filter !== filter) {
    const message = row.message;
    if (filter === "") {
      // Without a filter the message is the row's one text node: no element
      // of its own to create, match styles for or lay out.
      const only = message.firstChild;
      if (only !== null && only === message.lastChild && only.nodeType === Node.TEXT_NODE) (only as Text).data = entry.message;
      else message.textContent = entry.message;
    } else {
      message.replaceChildren(
        ...highlightParts(entry.message, filter).map((part) => {
          const node = document.createElement(part.match ? "mark" : "span");
          if (part.match) node.className = "varnox-highlight";
          node.textContent = part.text;
          return node;
        }),
      );
    }
  }
  // A row whose height may be off reports its laid-out one; observing it
  // anew reports its height for this entry even when it lays out as tall as
  // the last. Writing reads no layout, and rows of plain text report nothing.
  if (observer && row.seq !== seq) {
    if (row.observed) observer.unobserve(row.el);
    row.observed = needsMeasuring(entry.message);
    if (row.observed) observer.observe(row.el);
  }
  row.entry = entry;
  row.seq = seq;
  row.filter = filter;
}

export interface LogsPanelProps {
  feed: LogFeed;
  filter: string;
  autoScroll: boolean;
  onAutoScrollChange: (on: boolean) => void;
  active: boolean;
}

export const LogsPanel = memo(function LogsPanel({ feed, filter, autoScroll, onAutoScrollChange, active }: LogsPanelProps) {
  // The ring changes in place; its version marks each change.
  const version = useSyncExternalStore(feed.subscribe, feed.getVersion);
  const renderedAt = performance.now();
  const ring = feed.ring;
  const scroller = useRef<HTMLDivElement>(null);
  const [metrics, setMetrics] = useState<RowMetrics | null>(null);
  const [box, setBox] = useState({ width: 0, height: 0 });
  const [scrollTop, setScrollTop] = useState(0);
  const [, setRemeasured] = useState(0);
  const shownRows = useRef<ShownRows | null>(null);
  shownRows.current ??= new ShownRows(ring.capacity);
  const rows = shownRows.current;
  rows.sync(ring, filter, messageWidth(box.width, metrics), metrics);
  const offsets = rows.offsets;

  const rowObserver = useRef<ResizeObserver | null | undefined>(undefined);
  if (rowObserver.current === undefined) {
    rowObserver.current =
      typeof ResizeObserver === "undefined"
        ? null
        : new ResizeObserver((entries) => {
            let moved = false;
            for (const entry of entries) {
              const el = entry.target as HTMLElement;
              const size = entry.borderBoxSize?.[0];
              const height = Math.round(size ? size.blockSize : el.offsetHeight);
              // A hidden panel lays nothing out.
              if (height > 0 && shownRows.current!.measure(Number(el.dataset.seq), height)) moved = true;
            }
            if (moved) setRemeasured((n) => n + 1);
          });
  }
  useEffect(() => () => rowObserver.current?.disconnect(), []);

  // The scroll position the panel itself last set: its scroll event is not the user's.
  const ownScrollTop = useRef<number | null>(null);
  const following = autoScroll && active;
  const count = offsets.count;
  const hasList = count > 0;

  const total = offsets.total;
  const viewPx = box.height;
  const maxTop = Math.max(0, total - viewPx);
  const [first, last] = following ? mountedRange(offsets, maxTop, viewPx, OVERSCAN_FOLLOWING) : mountedRange(offsets, Math.min(scrollTop, maxTop), viewPx);
  const shown: { seq: number; entry: LogEntry }[] = [];
  for (let index = first; index <= last; index++) {
    const seq = offsets.key(index);
    shown.push({ seq, entry: ring.bySeq(seq) });
  }
  const rowsBox = useRef<HTMLDivElement>(null);
  const writer = useRef<RowWriter | null>(null);
  writer.current ??= new RowWriter();
  // The rows first, so that what follows (and the cost reported) sees them written.
  useLayoutEffect(() => {
    if (rowsBox.current) writer.current!.write(rowsBox.current, shown, filter, rowObserver.current ?? null);
  });

  // The text metrics once the list is first laid out, and its size whenever
  // it changes. The list is there (empty) from the start, so both are known
  // before the first lines arrive: the first update of a flood is an update
  // like any other, not the list's mount with its measuring and the renders
  // that the measures cause.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (metrics === null) {
      const measured = measureRowMetrics(el);
      if (measured) setMetrics(measured);
    }
    const size = { width: el.clientWidth, height: el.clientHeight };
    setBox((was) => (was.width === size.width && was.height === size.height ? was : size));
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      const rect = entries[entries.length - 1]?.contentRect;
      if (rect && rect.width > 0) setBox((was) => (was.width === rect.width && was.height === rect.height ? was : { width: rect.width, height: rect.height }));
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [active, metrics]);

  // Following: after every change, to the end. Setting the scroll position
  // lays the list out first; done at the start of the next frame, that is the
  // frame's own layout, where done here it would add a layout to the update's
  // script (a task of its own, which the page could not answer in between).
  // The rows mounted are those at the end already, so nothing is painted
  // before the scroll.
  useLayoutEffect(() => {
    if (!following || !hasList) return;
    const toEnd = () => {
      const el = scroller.current;
      if (!el) return;
      el.scrollTop = el.scrollHeight;
      ownScrollTop.current = el.scrollTop;
    };
    if (typeof requestAnimationFrame === "undefined") return toEnd();
    const frame = requestAnimationFrame(toEnd);
    return () => cancelAnimationFrame(frame);
  });

  // What showing a flush cost: its script, and the layout and painting of
  // the frame that shows it (a timer set in that frame runs once it is done).
  const reported = useRef(-1);
  useLayoutEffect(() => {
    if (reported.current === version) return;
    reported.current = version;
    const report = () => feed.reportRender(performance.now() - renderedAt);
    if (typeof requestAnimationFrame === "undefined") return report();
    requestAnimationFrame(() => setTimeout(report, 0));
  });

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    if (ownScrollTop.current !== null && el.scrollTop === ownScrollTop.current) return;
    ownScrollTop.current = null;
    setScrollTop(el.scrollTop);
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    const atEnd = distance < AUTO_SCROLL_SLACK_PX;
    if (atEnd !== autoScroll) onAutoScrollChange(atEnd);
  };

  const filtered = filter !== "";
  return (
    <div className="relative h-full">
      <div
        ref={scroller}
        className="varnox-loglist h-full overflow-y-auto"
        onScroll={onScroll}
        role="log"
        aria-live="off"
        aria-label={translate("log_viewer")}
        data-log-list
        data-count={count}
      >
        <div className="relative w-full" style={{ height: total }}>
          {/* Its rows are written by the row writer, never rendered here. */}
          <div ref={rowsBox} className="absolute top-0 left-0 w-full" style={{ transform: `translateY(${offsets.start(first)}px)` }} />
        </div>
      </div>
      {!hasList && (
        <div className="absolute inset-0 grid place-items-center p-6" data-empty={filtered ? "no-match" : "no-logs"}>
          <div className="flex flex-col items-center gap-2 text-center" style={{ color: "var(--varnox-label-tertiary)" }}>
            {filtered ? <Funnel size={28} strokeWidth={1.5} aria-hidden /> : <MessageSquare size={28} strokeWidth={1.5} aria-hidden />}
            <p className="text-[13px]">{translate(filtered ? "no_matching_logs" : "no_log_records")}</p>
            {filtered && (
              <p className="max-w-[60ch] font-mono text-[12px] break-all" style={{ color: "var(--varnox-label-secondary)" }}>
                {filter}
              </p>
            )}
          </div>
        </div>
      )}
    </div>
  );
});
