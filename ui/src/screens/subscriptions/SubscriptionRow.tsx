import { ChevronDown, Info, RefreshCw, Trash2 } from "lucide-react";
import { AnimatePresence, m, useReducedMotion } from "motion/react";
import { useEffect, useId, useState } from "react";
import { deleteSubscription, revalidateSubscriptions, useSubscriptionUpdate, type SubscriptionRow as Row } from "../../data";
import { busyControl } from "../../kit";
import { opener } from "../../platform";
import { translate } from "../../texts";
import { DELETE_SETTLE_MS, openWebsite, ROW_MESSAGE_MS, UPDATE_ALL_EVENT } from "./events";
import { rowValues } from "./rowValues";
import { SubscriptionIcon } from "./SubscriptionIcon";

export interface SubscriptionRowProps {
  row: Row;
  expanded: boolean;
  onToggle: () => void;
  onDetails: () => void;
}

export function SubscriptionRow({ row, expanded, onToggle, onDetails }: SubscriptionRowProps) {
  const { update, loading, message, messageType, resetMessage } = useSubscriptionUpdate();
  const [deleting, setDeleting] = useState(false);
  const reduced = useReducedMotion();
  const barId = useId();
  const values = rowValues(row);
  const busy = loading || deleting;

  // Update all: every shown row refreshes itself, whatever it is doing.
  useEffect(() => {
    const onUpdateAll = () => void update(row.identifier).then(() => revalidateSubscriptions());
    window.addEventListener(UPDATE_ALL_EVENT, onUpdateAll);
    return () => window.removeEventListener(UPDATE_ALL_EVENT, onUpdateAll);
  }, [update, row.identifier]);

  // A finished update's message shows for a while; a newer one restarts the wait.
  useEffect(() => {
    if (loading || message === "") return;
    const timer = setTimeout(resetMessage, ROW_MESSAGE_MS);
    return () => clearTimeout(timer);
  }, [loading, message, resetMessage]);

  const runUpdate = async () => {
    await update(row.identifier);
    await revalidateSubscriptions();
  };

  const runDelete = async () => {
    setDeleting(true);
    await deleteSubscription(row.identifier);
    await new Promise((resolve) => setTimeout(resolve, DELETE_SETTLE_MS));
    setDeleting(false);
    await revalidateSubscriptions();
  };

  const title = deleting ? translate("deleting_subscription") : loading ? translate("updating") : row.name;
  return (
    <div className="varnox-sub-row" data-busy={busy || undefined} data-identifier={row.identifier}>
      <div className="varnox-sub-row-main">
        <button
          type="button"
          className="varnox-sub-icon-button"
          aria-label={`${row.name}: ${translate("open_website")}`}
          tabIndex={row.official_website?.startsWith("http") ? 0 : -1}
          {...busyControl(busy, () => openWebsite(row.official_website, opener.openUrl))}
        >
          <SubscriptionIcon website={row.official_website} exhausted={values.exhausted} />
        </button>
        <button
          type="button"
          className="varnox-sub-row-button"
          aria-expanded={expanded}
          aria-controls={expanded ? barId : undefined}
          {...busyControl(busy, onToggle)}
        >
          <span className="varnox-sub-row-text">
            <span className="varnox-sub-row-line">
              <span className="varnox-sub-name" data-exhausted={values.exhausted || undefined}>
                {title}
              </span>
              {message !== "" && (
                <span className="varnox-chip" data-tone={messageType} role="status">
                  {message}
                </span>
              )}
            </span>
            <span className="varnox-sub-meta">{values.metaText}</span>
            <span className="varnox-sub-bar" aria-hidden>
              <span
                className="varnox-sub-bar-fill"
                data-exhausted={values.exhausted || undefined}
                style={{ width: `${Math.min(values.percent, 100)}%` }}
              />
              {busy && <span className="varnox-sub-bar-busy" />}
            </span>
          </span>
          <ChevronDown className="varnox-sub-chevron" data-open={expanded || undefined} size={16} aria-hidden />
        </button>
      </div>
      <AnimatePresence initial={false}>
        {expanded && !busy && (
          <m.div
            id={barId}
            key="bar"
            className="varnox-sub-actions"
            initial={reduced ? { opacity: 0 } : { height: 0, opacity: 0 }}
            animate={reduced ? { opacity: 1 } : { height: "auto", opacity: 1 }}
            exit={reduced ? { opacity: 0 } : { height: 0, opacity: 0 }}
            transition={{ duration: reduced ? 0 : 0.22, ease: [0.32, 0.72, 0, 1] }}
          >
            <div className="varnox-sub-actions-inner">
              <button type="button" onClick={onDetails}>
                <Info size={15} aria-hidden />
                {translate("details")}
              </button>
              <button type="button" onClick={() => void runUpdate()}>
                <RefreshCw size={15} aria-hidden />
                {translate("update")}
              </button>
              <button type="button" data-destructive onClick={() => void runDelete()}>
                <Trash2 size={15} aria-hidden />
                {translate("delete")}
              </button>
            </div>
          </m.div>
        )}
      </AnimatePresence>
    </div>
  );
}
