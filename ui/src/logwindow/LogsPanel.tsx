import { useVirtualizer } from "@tanstack/react-virtual";
import { Funnel, MessageSquare } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef } from "react";
import type { LogEntry } from "../engine";
import { translate } from "../texts";
import { filterMatcher, highlightParts } from "./highlight";

/** Distance from the bottom under which the panel counts as scrolled to the end. */
export const AUTO_SCROLL_SLACK_PX = 5;
const ESTIMATED_ROW_PX = 19;

// Entries are kept by reference while they stay in the bounded list, so an
// id per object keeps measured row heights with their rows as old ones drop.
const ids = new WeakMap<LogEntry, number>();
let nextId = 1;
function idOf(entry: LogEntry): number {
  let id = ids.get(entry);
  if (id === undefined) {
    id = nextId++;
    ids.set(entry, id);
  }
  return id;
}

/** The entries whose message contains the filter text (literal, any letter case). */
export function shownEntries(entries: readonly LogEntry[], filter: string): readonly LogEntry[] {
  const matcher = filterMatcher(filter);
  return matcher ? entries.filter((entry) => matcher.test(entry.message)) : entries;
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

export interface LogsPanelProps {
  entries: readonly LogEntry[];
  filter: string;
  autoScroll: boolean;
  onAutoScrollChange: (on: boolean) => void;
  active: boolean;
}

export const LogsPanel = memo(function LogsPanel({ entries, filter, autoScroll, onAutoScrollChange, active }: LogsPanelProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const shown = useMemo(() => shownEntries(entries, filter), [entries, filter]);
  const virtualizer = useVirtualizer({
    count: shown.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => ESTIMATED_ROW_PX,
    getItemKey: (index) => idOf(shown[index]),
    overscan: 12,
    initialRect: { width: 800, height: 520 },
  });

  const followEnd = useCallback(() => {
    const el = scroller.current;
    if (!el || shown.length === 0) return;
    virtualizer.scrollToIndex(shown.length - 1, { align: "end" });
    el.scrollTop = el.scrollHeight;
  }, [shown.length, virtualizer]);

  useLayoutEffect(() => {
    if (autoScroll && active) followEnd();
  }, [shown, autoScroll, active, followEnd]);

  // Rows measured after the jump may grow the list; follow once more on the next frame.
  useEffect(() => {
    if (!autoScroll || !active) return;
    const frame = requestAnimationFrame(followEnd);
    return () => cancelAnimationFrame(frame);
  }, [shown, autoScroll, active, followEnd]);

  const onScroll = () => {
    const el = scroller.current;
    if (!el) return;
    const distance = el.scrollHeight - el.scrollTop - el.clientHeight;
    const atEnd = distance < AUTO_SCROLL_SLACK_PX;
    if (atEnd !== autoScroll) onAutoScrollChange(atEnd);
  };

  if (shown.length === 0) {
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
      data-count={shown.length}
    >
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        <div className="absolute top-0 left-0 w-full" style={{ transform: `translateY(${items[0]?.start ?? 0}px)` }}>
          {items.map((item) => {
            const entry = shown[item.index];
            return (
              <div key={item.key} ref={virtualizer.measureElement} data-index={item.index} className="varnox-logrow varnox-selectable hover:bg-[var(--varnox-row-active)]" data-logrow>
                <span className="varnox-logrow-time tabular-nums">{entry.timestamp}</span>
                <Message text={entry.message} filter={filter} />
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
});
