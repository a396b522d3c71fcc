import { Check, Copy, FileJson, RefreshCw, Trash2, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import {
  deleteSubscription,
  getSubscriptionConfig,
  renameSubscription,
  revalidateSubscriptions,
  useSubscriptionUpdate,
  type SubscriptionRow,
} from "../../data";
import { busyControl, Modal } from "../../kit";
import { clipboard, errorText, opener } from "../../platform";
import { formatDate, formatDateTime, formatTimeSince, translate } from "../../texts";
import { COPIED_MARK_MS, CONFIRM_DELETE_MS, openWebsite } from "./events";
import { daysFromNow, isLocalFile, rowValues } from "./rowValues";
import { SubscriptionIcon } from "./SubscriptionIcon";

export function websiteHost(website: string): string {
  try {
    return new URL(website).host || website;
  } catch {
    return website;
  }
}

export function DetailsSheet({ row, onClose }: { row: SubscriptionRow | null; onClose: () => void }) {
  return (
    <Modal open={row !== null} onClose={onClose} dim={0.42} className="varnox-details" labelledBy="varnox-details-title" data-testid="subscription-details">
      {row && <SheetCard key={row.identifier} row={row} onClose={onClose} />}
    </Modal>
  );
}

/** Starts a timer that the component's unmount clears. */
function useTimers() {
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const set = timers.current;
    return () => {
      for (const timer of set) clearTimeout(timer);
      set.clear();
    };
  }, []);
  return (ms: number, action: () => void) => {
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      action();
    }, ms);
    timers.current.add(timer);
    return timer;
  };
}

function SheetCard({ row, onClose }: { row: SubscriptionRow; onClose: () => void }) {
  const later = useTimers();
  const { update, loading } = useSubscriptionUpdate();
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(row.name);
  const [copiedLink, setCopiedLink] = useState(false);
  const [copiedContent, setCopiedContent] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const copying = useRef(false);
  const committing = useRef(false);
  const confirmTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const input = useRef<HTMLInputElement>(null);

  // The same sheet showing another row (or the same row's new name) starts over.
  useEffect(() => {
    setEditing(false);
    setDraft(row.name);
    setCopiedLink(false);
    setCopiedContent(false);
    setConfirming(false);
  }, [row.identifier, row.name]);

  useEffect(() => {
    if (!editing) return;
    input.current?.focus();
    input.current?.select();
  }, [editing]);

  const values = rowValues(row);
  const local = isLocalFile(row);
  const now = Date.now();
  const url = row.subscription_url ?? "";

  // Enter and the blur that follows it end one edit: only the first renames.
  const commitName = async () => {
    if (committing.current) return;
    committing.current = true;
    try {
      const next = draft.trim();
      if (next !== "" && next !== row.name) {
        try {
          await renameSubscription(row.identifier, next);
          await revalidateSubscriptions();
          toast.success(translate("name_updated"));
        } catch (error) {
          toast.error(errorText(error));
        }
      }
      setEditing(false);
    } finally {
      committing.current = false;
    }
  };

  const copyLink = async () => {
    try {
      await clipboard.writeText(url);
      toast.success(translate("subscription_url_copied"));
      setCopiedLink(true);
      later(COPIED_MARK_MS, () => setCopiedLink(false));
    } catch {
      toast.error(translate("copy_error"));
    }
  };

  const copyContent = async () => {
    if (copying.current) return;
    copying.current = true;
    try {
      const config = await getSubscriptionConfig(row.identifier);
      if (config === undefined || config === null) {
        toast.error(translate("get_subscription_config_failed"));
        return;
      }
      await clipboard.writeText(JSON.stringify(config, null, 2));
      toast.success(translate("config_content_copied"));
      setCopiedContent(true);
      later(COPIED_MARK_MS, () => setCopiedContent(false));
    } catch {
      toast.error(translate("copy_error"));
    } finally {
      copying.current = false;
    }
  };

  const refresh = async () => {
    await update(row.identifier);
    await revalidateSubscriptions();
  };

  const pressDelete = async () => {
    if (!confirming) {
      setConfirming(true);
      confirmTimer.current = later(CONFIRM_DELETE_MS, () => setConfirming(false));
      return;
    }
    if (confirmTimer.current) clearTimeout(confirmTimer.current);
    await deleteSubscription(row.identifier);
    await revalidateSubscriptions();
    onClose();
  };

  const fullUpdated = formatDateTime(Number(row.last_update_time));
  return (
    <>
      <header className="varnox-details-head">
        <h2 id="varnox-details-title">{translate("details")}</h2>
        <button type="button" className="varnox-icon-button" aria-label={translate("close")} onClick={onClose}>
          <X size={15} aria-hidden />
        </button>
      </header>
      <div className="varnox-details-body">
        <section className="varnox-details-card varnox-details-identity">
          <SubscriptionIcon website={row.official_website} exhausted={values.exhausted} size={44} />
          <div className="min-w-0 flex-1">
            {editing ? (
              <form
                className="flex items-center gap-2"
                onSubmit={(event) => {
                  event.preventDefault();
                  void commitName();
                }}
              >
                <input
                  ref={input}
                  className="varnox-textfield"
                  data-compact
                  aria-label={translate("name_placeholder_1")}
                  value={draft}
                  spellCheck={false}
                  onChange={(event) => setDraft(event.target.value)}
                  onBlur={() => void commitName()}
                  onKeyDown={(event) => {
                    if (event.key === "Escape") {
                      event.stopPropagation();
                      setDraft(row.name);
                      setEditing(false);
                    }
                  }}
                />
                <button
                  type="submit"
                  className="varnox-round-button"
                  aria-label={translate("save")}
                  onMouseDown={(event) => event.preventDefault()}
                >
                  <Check size={15} aria-hidden />
                </button>
              </form>
            ) : (
              <button type="button" className="varnox-details-name" title={translate("edit")} onClick={() => setEditing(true)}>
                {row.name}
              </button>
            )}
            {!editing && row.official_website?.startsWith("http") && (
              <button type="button" className="varnox-link" onClick={() => openWebsite(row.official_website, opener.openUrl)}>
                {websiteHost(row.official_website)}
              </button>
            )}
          </div>
        </section>

        <section className="varnox-grouped-card varnox-details-values">
          {values.usageKnown && (
            <div className="varnox-details-value">
              <span>{translate("traffic_usage")}</span>
              <span className="varnox-tabular">{values.trafficText}</span>
              <span className="varnox-sub-bar varnox-details-bar" aria-hidden>
                <span className="varnox-sub-bar-fill" data-exhausted={values.exhausted || undefined} style={{ width: `${Math.min(values.percent, 100)}%` }} />
              </span>
            </div>
          )}
          {(local || values.expiryKnown) && (
            <div className="varnox-details-value">
              <span>{translate("expired_at")}</span>
              <span className="varnox-tabular" data-testid="details-expiry">
                {local
                  ? translate("local_file_no_expire")
                  : `${formatDate(Number(row.expire_time))} · ${daysFromNow(Number(row.expire_time), now)} ${translate("days")}`}
              </span>
            </div>
          )}
          <div className="varnox-details-value">
            <span>{translate("last_updated")}</span>
            <span title={fullUpdated}>{formatTimeSince(Number(row.last_update_time), now)}</span>
          </div>
        </section>

        <section className="varnox-details-card varnox-details-url">
          <span className="varnox-details-label">{translate("subscription_url")}</span>
          <p className="varnox-selectable varnox-mono">{url}</p>
        </section>

        <section className="varnox-grouped-card varnox-details-actions">
          <button type="button" onClick={() => void copyLink()}>
            {copiedLink ? <Check size={16} aria-hidden /> : <Copy size={16} aria-hidden />}
            {translate("copy_subscription_url")}
          </button>
          <button type="button" onClick={() => void copyContent()}>
            {copiedContent ? <Check size={16} aria-hidden /> : <FileJson size={16} aria-hidden />}
            {translate("copy_config_content")}
          </button>
          <button type="button" aria-busy={loading || undefined} {...busyControl(loading, () => void refresh())}>
            <RefreshCw size={16} aria-hidden className={loading ? "varnox-spin" : undefined} />
            {loading ? translate("updating") : translate("refresh_now")}
          </button>
        </section>

        <button type="button" className="varnox-details-delete" data-confirming={confirming || undefined} onClick={() => void pressDelete()}>
          <Trash2 size={16} aria-hidden />
          {confirming ? `${translate("confirm")} ${translate("delete")}?` : translate("delete")}
        </button>
      </div>
    </>
  );
}
