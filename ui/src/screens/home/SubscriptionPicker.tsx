import { Globe, Signal } from "lucide-react";
import { useEffect, useState } from "react";
import type { SubscriptionRow } from "../../data/subscriptions";
import { expirySent } from "../../data/subscriptionText";
import type { RestoreChoice } from "../../engine";
import { PlaceholderCard, SelectMenu, toastSaveFailure, type SelectOption } from "../../kit";
import { getSelectedSubscription, setSelectedSubscription } from "../../settings";
import { formatDate, translate } from "../../texts";
import { isLocalFile } from "../subscriptions/rowValues";
import { useCaptiveCheck, useReachabilityCheck, type CheckLook } from "./checks";
import { useCaptivePrompt } from "./gate";

interface RowOption extends SelectOption<string> {
  row: SubscriptionRow;
}

/** The picker's expiry line; empty when the provider sent no expiry. */
export function expiryLine(row: Pick<SubscriptionRow, "expire_time">): string {
  if (isLocalFile(row)) return translate("local_file_no_expire");
  return expirySent(row) ? `${translate("expired_at")} ${formatDate(Number(row.expire_time))}` : "";
}

/** The chosen row: the stored one when it still exists, else the first (which is then stored). */
export function useChosenSubscription(rows: SubscriptionRow[] | undefined): string {
  const [chosen, setChosen] = useState("");
  useEffect(() => {
    if (!rows || rows.length === 0) return;
    let alive = true;
    void (async () => {
      let stored: string | undefined;
      try {
        stored = await getSelectedSubscription();
      } catch (error) {
        console.error("[home] reading the selected subscription failed:", error);
      }
      if (!alive) return;
      if (stored !== undefined && rows.some((row) => row.identifier === stored)) return setChosen(stored);
      setChosen(rows[0].identifier);
      await setSelectedSubscription(rows[0].identifier).catch((error: unknown) => console.error("[home] storing the selection failed:", error));
    })();
    return () => {
      alive = false;
    };
  }, [rows]);
  return chosen;
}

export function SubscriptionPicker({
  rows,
  loading,
  running,
  onChosen,
}: {
  rows: SubscriptionRow[] | undefined;
  loading: boolean;
  running: boolean;
  /** Called after a different row was stored; false when the change was put back. */
  onChosen: (restore: RestoreChoice | undefined) => Promise<boolean>;
}) {
  const stored = useChosenSubscription(rows);
  const [override, setOverride] = useState<string | null>(null);
  const chosen = override ?? stored;
  // A reloaded list is matched against the store again.
  useEffect(() => setOverride(null), [rows]);
  const options: RowOption[] = (rows ?? []).map((row) => ({ value: row.identifier, key: row.identifier, row }));

  const pick = async (identifier: string) => {
    let before: string | undefined;
    try {
      before = await getSelectedSubscription();
    } catch {
      before = undefined;
    }
    setOverride(identifier);
    try {
      await setSelectedSubscription(identifier);
    } catch (error) {
      console.error("[home] storing the selection failed:", error);
      setOverride(before ?? null);
      toastSaveFailure(error);
      return;
    }
    if (identifier === before) return;
    const restore = before === undefined ? undefined : () => setSelectedSubscription(before);
    // A restart that failed put the stored choice back: so does the picker.
    if (!(await onChosen(restore))) setOverride(before ?? null);
  };

  return (
    <section aria-labelledby="varnox-sub-title">
      <div className="varnox-home-section-head">
        <h2 id="varnox-sub-title" className="varnox-home-section-title">
          {translate("current_subscription")}
        </h2>
        <span className="varnox-indicators">
          <NetworkIndicator />
          <VpnIndicator running={running} />
        </span>
      </div>
      {loading ? (
        <div className="varnox-placeholder-card varnox-home-loading" data-tone="loading" role="status">
          <span className="varnox-dot varnox-dot-pulse" aria-hidden />
          {translate("loading")}
        </div>
      ) : options.length === 0 ? (
        <PlaceholderCard text={translate("no_subscription")} />
      ) : (
        <SelectMenu
          label={translate("current_subscription")}
          value={chosen}
          options={options}
          maxMenuHeight={256}
          onChange={(identifier) => void pick(identifier)}
          renderFace={(selected) => <span className="varnox-picker-face">{selected?.row.name ?? translate("no_subscription")}</span>}
          renderOption={(option, selected) => {
            const expiry = expiryLine(option.row);
            return (
              <span className="varnox-picker-option">
                <span className="varnox-picker-name" data-selected={selected || undefined}>
                  {option.row.name}
                </span>
                {expiry !== "" && <span className="varnox-picker-expiry">{expiry}</span>}
              </span>
            );
          }}
        />
      )}
    </section>
  );
}

function indicatorTitle(name: string, look: CheckLook): string | undefined {
  if (look === "loading") return translate("loading");
  return `${translate(name)}:${translate(look === "normal" ? "network_normal" : "network_abnormal")}`;
}

function NetworkIndicator() {
  const { prompt, isSuspended } = useCaptivePrompt();
  const { data, error } = useCaptiveCheck(isSuspended);
  useEffect(() => {
    if (data === 1) void prompt();
  }, [data, prompt]);
  const look: CheckLook = error ? "abnormal" : data === undefined ? "loading" : data === 0 ? "normal" : "abnormal";
  const title = indicatorTitle("normal_network", look);
  return (
    <span className="varnox-indicator" data-look={look} data-testid="network-indicator" title={title} role="img" aria-label={title}>
      <Signal size={16} aria-hidden />
    </span>
  );
}

function VpnIndicator({ running }: { running: boolean }) {
  const { data, error } = useReachabilityCheck();
  const look: CheckLook | "off" = !running ? "off" : error ? "abnormal" : data === undefined ? "loading" : data ? "normal" : "abnormal";
  const title = look === "off" ? undefined : indicatorTitle("vpn_network", look);
  return (
    <span
      className="varnox-indicator"
      data-look={look === "off" ? "loading" : look}
      data-testid="vpn-indicator"
      title={title}
      role="img"
      aria-label={title ?? translate("vpn_network")}
    >
      <Globe size={16} aria-hidden />
    </span>
  );
}
