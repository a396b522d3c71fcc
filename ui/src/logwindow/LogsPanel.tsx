import { useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { Funnel, MessageSquare } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import type { LogEntry } from "../engine";
import { translate } from "../texts";
import { filterMatcher, highlightParts } from "./highlight";
import type { LogRing } from "./logRing";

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

/** What the list shows: every entry of the ring, or the sequence numbers of those the filter keeps. */
export interface ShownLog {
  count: number;
  entry(index: number): LogEntry;
  seq(index: number): number;
}

export function shownLog(ring: LogRing<LogEntry>, filter: string): ShownLog {
  const matcher = filterMatcher(filter);
  const first = ring.firstSeq;
  if (!matcher) return { count: ring.length, entry: (i) => ring.at(i), seq: (i) => first + i };
  const kept: number[] = [];
  for (let i = 0; i < ring.length; i++) if (matcher.test(ring.at(i).message)) kept.push(i);
  return { count: kept.length, entry: (i) => ring.at(kept[i]), seq: (i) => first + kept[i] };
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

const Message = memo(function Message({ text, filter }: { text: string; filter: string }) {
  const parts = useMemo(() => highlightParts(text, filter), [text, filter]);
  return (
    <span className="min-w-0 flex-1">
      {parts.map((part, index) =>
        part.match ? (
          <mark key={index} className="varnox-highlight">
            {part.text}
          </mark>
        ) : (
          <span key={index}>{part.text}</span>
        ),
      )}
    </span>
  );
});

const Row = memo(function Row({ entry, index, filter, measure }: { entry: LogEntry; index: number; filter: string; measure: (node: Element | null) => void }) {
  return (
    <div ref={measure} data-index={index} className="varnox-logrow varnox-selectable hover:bg-[var(--varnox-row-active)]" data-logrow>
      <span className="varnox-logrow-time tabular-nums">{entry.timestamp}</span>
      <Message text={entry.message} filter={filter} />
    </div>
  );
});

// Heights of rows that have left the ring are of no further use.
function forgetDropped(virtualizer: Virtualizer<HTMLDivElement, Element>, firstSeq: number) {
  const cache = virtualizer.itemSizeCache as Map<unknown, number>;
  for (const key of cache.keys()) if (typeof key === "number" && key < firstSeq) cache.delete(key);
}

export interface LogsPanelProps {
  ring: LogRing<LogEntry>;
  /** Changes whenever the ring does. */
  version: number;
  filter: string;
  autoScroll: boolean;
  onAutoScrollChange: (on: boolean) => void;
  active: boolean;
}

export const LogsPanel = memo(function LogsPanel({ ring, version, filter, autoScroll, onAutoScrollChange, active }: LogsPanelProps) {
  const scroller = useRef<HTMLDivElement>(null);
  // The ring changes in place; `version` marks each change.
  const shown = useMemo(() => shownLog(ring, filter), [ring, version, filter]);
  const [metrics, setMetrics] = useState<RowMetrics | null>(null);
  const [listPx, setListPx] = useState(0);
  const messagePx = messageWidth(listPx, metrics);
  const getItemKey = useCallback((index: number) => shown.seq(index), [shown]);
  // The scroll position the panel itself last set: its scroll event is not the user's.
  const ownScrollTop = useRef<number | null>(null);
  const following = useRef(false);
  following.current = autoScroll && active;
  const followedTotal = useRef(-1);
  const followFrame = useRef(0);
  const virtualizer = useVirtualizer({
    count: shown.count,
    getScrollElement: () => scroller.current,
    estimateSize: (index) => rowHeight(shown.entry(index).message, messagePx, metrics),
    getItemKey,
    // A row's own size report gives its height; mounting a row reads no
    // layout, so a flush of rows costs one layout, not one per row.
    measureElement: (element, entry, instance) => {
      const box = entry?.borderBoxSize?.[0];
      if (box) return Math.round(box.blockSize);
      const index = instance.indexFromElement(element);
      return instance.itemSizeCache.get(shown.seq(index)) ?? rowHeight(shown.entry(index).message, messagePx, metrics);
    },
    overscan: 12,
    initialRect: { width: 800, height: 520 },
    // Rows whose size report differs from their estimate move the end: follow it
    // once in the next frame, however many reports came.
    onChange: (instance) => {
      if (!following.current || followFrame.current !== 0 || instance.getTotalSize() === followedTotal.current) return;
      followFrame.current = requestAnimationFrame(() => {
        followFrame.current = 0;
        if (following.current) followEnd();
      });
    },
  });
  useEffect(() => () => cancelAnimationFrame(followFrame.current), []);

  const hasList = shown.count > 0;
  // The text metrics once the list is first laid out, and its width whenever it changes.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    if (metrics === null) {
      const measured = measureRowMetrics(el);
      if (measured) setMetrics(measured);
    }
    setListPx(el.clientWidth);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver((entries) => {
      const width = entries[entries.length - 1]?.contentRect.width;
      if (width) setListPx(width);
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, [hasList, active, metrics]);

  // Rows that fit fewer or more characters a line: every height is worked out again.
  useEffect(() => {
    if (messagePx > 0) virtualizer.measure();
  }, [virtualizer, messagePx]);

  useEffect(() => forgetDropped(virtualizer, ring.firstSeq), [virtualizer, ring, version]);

  function followEnd() {
    const el = scroller.current;
    if (!el) return;
    const total = virtualizer.getTotalSize();
    followedTotal.current = total;
    el.scrollTop = total;
    ownScrollTop.current = el.scrollTop;
  }

  useLayoutEffect(() => {
    if (autoScroll && active && shown.count > 0) followEnd();
    // eslint-disable-next-line react-hooks/exhaustive-deps -- followEnd reads the latest render's values
  }, [shown, autoScroll, active]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    if (ownScrollTop.current !== null && el.scrollTop === ownScrollTop.current) return;
    ownScrollTop.current = null;
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    const atEnd = distance < AUTO_SCROLL_SLACK_PX;
    if (atEnd !== autoScroll) onAutoScrollChange(atEnd);
  };

  if (shown.count === 0) {
    const filtered = filter !== "";
    return (
      <div className="grid h-full place-items-center p-6" data-empty={filtered ? "no-match" : "no-logs"}>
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
    );
  }

  const items = virtualizer.getVirtualItems();
  return (
    <div
      ref={scroller}
      className="h-full overflow-y-auto"
      onScroll={onScroll}
      role="log"
      aria-live="off"
      aria-label={translate("log_viewer")}
      data-log-list
      data-count={shown.count}
    >
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        <div className="absolute top-0 left-0 w-full" style={{ transform: `translateY(${items[0]?.start ?? 0}px)` }}>
          {items.map((item) => (
            <Row key={item.key} entry={shown.entry(item.index)} index={item.index} filter={filter} measure={virtualizer.measureElement} />
          ))}
        </div>
      </div>
    </div>
  );
});
