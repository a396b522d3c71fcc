// The subscriptions ("configuration") screen: the list with traffic and
// validity, a details sheet, per-row and all-row updates, the add form, and
// local configuration files dropped onto the window.
import { CloudUpload, Plus, RefreshCw } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { addSubscription, revalidateSubscriptions, useSubscriptions } from "../../data";
import { rememberTypedName } from "../../deeplink";
import { window as appWindow } from "../../platform";
import { getSupportLocalFile } from "../../settings";
import { useAppContext } from "../../shell/contexts";
import { translate } from "../../texts";
import { AddSubscriptionForm } from "./AddSubscriptionForm";
import { DetailsSheet } from "./DetailsSheet";
import { UPDATE_ALL_BUSY_MS, UPDATE_ALL_EVENT } from "./events";
import { SubscriptionRow } from "./SubscriptionRow";

/** What a dropped path becomes: its file address and its last component as the name. */
export function droppedFile(path: string): { url: string; name: string } {
  return { url: `file://${path}`, name: path.slice(path.lastIndexOf("/") + 1) };
}

/** Adds the first dropped file when local files are allowed; only an actual drop counts. */
function useFileDrop() {
  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    appWindow
      .getCurrentWindow()
      .onDragDropEvent((event) => {
        if (event?.type !== "drop") return;
        const first = event.paths?.[0];
        if (!first) return;
        void (async () => {
          if (!(await getSupportLocalFile())) {
            console.log("Local file import is disabled");
            return;
          }
          const { url, name } = droppedFile(first);
          await addSubscription(url, name);
          await revalidateSubscriptions();
        })();
      })
      .then(
        (remove) => (alive ? (unlisten = remove) : remove()),
        (error: unknown) => console.error("[subscriptions] listening for file drops failed:", error),
      );
    return () => {
      alive = false;
      unlisten?.();
    };
  }, []);
}

export default function SubscriptionsScreen() {
  const { data: rows, error, isLoading } = useSubscriptions();
  const { deepLinkUrl, setDeepLinkUrl, setDeepLinkApplyUrl, setDeepLinkApplyAutoStart } = useAppContext();
  const [expanded, setExpanded] = useState("");
  const [detailsId, setDetailsId] = useState("");
  const [form, setForm] = useState<{ open: boolean; url: string }>({ open: false, url: "" });
  const [updatingAll, setUpdatingAll] = useState(false);
  const busyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useFileDrop();

  useEffect(() => () => void (busyTimer.current && clearTimeout(busyTimer.current)), []);

  // A deep link that is not applied opens the form filled with its address.
  useEffect(() => {
    if (deepLinkUrl === "") return;
    setForm({ open: true, url: deepLinkUrl });
    setDeepLinkUrl("");
  }, [deepLinkUrl, setDeepLinkUrl]);

  const updateAll = () => {
    if (updatingAll) return;
    setUpdatingAll(true);
    window.dispatchEvent(new Event(UPDATE_ALL_EVENT));
    busyTimer.current = setTimeout(() => setUpdatingAll(false), UPDATE_ALL_BUSY_MS);
  };

  const openForm = useCallback(() => setForm({ open: true, url: "" }), []);
  const closeForm = useCallback(() => setForm((f) => ({ ...f, open: false })), []);
  const submitForm = (url: string, name: string) => {
    setForm({ open: false, url: "" });
    rememberTypedName(url, name);
    setDeepLinkApplyAutoStart(false);
    setDeepLinkApplyUrl(url);
  };

  const list = rows ?? [];
  const details = list.find((row) => row.identifier === detailsId) ?? null;
  return (
    <div className="varnox-scrollpage" data-testid="subscriptions-screen">
      <div className="varnox-page-inner flex min-h-full flex-col">
        <h1 className="varnox-screen-title">{translate("subscription_management")}</h1>
        {isLoading && !rows ? (
          <p className="varnox-quiet-line" role="status">
            {translate("loading")}
          </p>
        ) : error ? (
          <p className="varnox-quiet-line" style={{ color: "var(--varnox-red)" }} role="alert">
            {String(error)}
          </p>
        ) : list.length === 0 ? (
          <EmptyState onAdd={openForm} />
        ) : (
          <>
            <div className="varnox-grouped-card" role="list" aria-label={translate("subscription_management")}>
              {list.map((row) => (
                <div role="listitem" key={row.identifier}>
                  <SubscriptionRow
                    row={row}
                    expanded={expanded === row.identifier}
                    onToggle={() => setExpanded((cur) => (cur === row.identifier ? "" : row.identifier))}
                    onDetails={() => setDetailsId(row.identifier)}
                  />
                </div>
              ))}
            </div>
            <div className="varnox-grouped-card varnox-actions-card">
              <button type="button" aria-busy={updatingAll || undefined} onClick={updateAll}>
                <RefreshCw size={16} aria-hidden className={updatingAll ? "varnox-spin" : undefined} />
                {updatingAll ? translate("updating") : translate("update_all_subscriptions")}
              </button>
              <button type="button" onClick={openForm}>
                <Plus size={16} aria-hidden />
                {translate("add_subscription")}
              </button>
            </div>
          </>
        )}
      </div>
      <DetailsSheet row={details} onClose={() => setDetailsId("")} />
      <AddSubscriptionForm open={form.open} initialUrl={form.url} onClose={closeForm} onSubmit={submitForm} />
    </div>
  );
}

function EmptyState({ onAdd }: { onAdd: () => void }) {
  return (
    <div className="varnox-empty">
      <span className="varnox-empty-icon" aria-hidden>
        <CloudUpload size={30} />
      </span>
      <h2>{translate("no_subscription_config")}</h2>
      <p>{translate("no_subscription_hint")}</p>
      <button type="button" className="varnox-button varnox-pill-button" onClick={onAdd}>
        <Plus size={16} aria-hidden />
        {translate("add_subscription")}
      </button>
    </div>
  );
}
