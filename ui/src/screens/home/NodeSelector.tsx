import { lazy, Suspense, useEffect, useState } from "react";
import { selectNode, type NodeGroup } from "../../engine";
import { PlaceholderCard } from "../../kit";
import { translate } from "../../texts";
import { useNodeCachePruning, useNodeDelayOf, useNodeGroupOf } from "./checks";
import { useLatencyGate } from "./gate";

// The node menu (with its list virtualizer) shows only while the core runs,
// so it loads then, not with the home screen's first paint.
const NodeMenu = lazy(() => import("./NodeMenu").then((module) => ({ default: module.NodeMenu })));

export const TIMEOUT_AFTER_MS = 2000;

/** The node section: the core's node group while it runs, with latencies once the network answers. */
export function NodeSelector({ runningEpoch }: { runningEpoch: number | null }) {
  useNodeCachePruning(runningEpoch);
  return (
    <section aria-labelledby="varnox-node-title">
      <h2 id="varnox-node-title" className="varnox-home-section-title">
        {translate("node_selection")}
      </h2>
      {runningEpoch === null ? <PlaceholderCard text={translate("not_started")} /> : <RunningNodes epoch={runningEpoch} />}
    </section>
  );
}

function RunningNodes({ epoch }: { epoch: number }) {
  const { data, mutate } = useNodeGroupOf(epoch);
  const shown = data !== undefined && data.nodes.length > 0;
  const gateOpen = useLatencyGate(shown ? `${epoch}` : null);
  if (data === undefined) return <NodesLoading />;
  if (data.nodes.length === 0) return <PlaceholderCard text={translate("no_node")} />;
  const choose = async (name: string) => {
    if (name === data.now) return;
    await selectNode(name);
    await mutate();
  };
  return (
    <Suspense fallback={<NodesLoading />}>
      <NodeMenu
        label={translate("node_selection")}
        value={data.now}
        options={data.nodes}
        onChange={(name) => void choose(name)}
        renderFace={() => <NodeRow name={data.now} group={data} epoch={epoch} gateOpen={gateOpen} face />}
        renderOption={(name, selected) => <NodeRow name={name} group={data} epoch={epoch} gateOpen={gateOpen} selected={selected} />}
      />
    </Suspense>
  );
}

function NodesLoading() {
  return (
    <div className="varnox-placeholder-card varnox-node-loading" data-tone="loading" role="status" aria-label={translate("loading")}>
      <span className="varnox-dot varnox-dot-pulse" aria-hidden />
      <span className="varnox-skeleton-bar" aria-hidden />
    </div>
  );
}

export function nodeLabel(name: string): string {
  return name === "auto" ? translate("auto") : name;
}

export function NodeRow({
  name,
  group,
  epoch,
  gateOpen,
  selected,
  face,
}: {
  name: string;
  group: NodeGroup;
  epoch: number;
  gateOpen: boolean;
  selected?: boolean;
  face?: boolean;
}) {
  if (name === "")
    return (
      <span className="varnox-select varnox-node-starting" data-face={face || undefined}>
        {translate("starting")}
      </span>
    );
  const protocol = group.protocols[name];
  return (
    <span className="varnox-node-row" data-columns={group.showProtocol || undefined}>
      <span className="varnox-node-name" data-selected={selected || undefined} title={name}>
        {nodeLabel(name)}
      </span>
      {group.showProtocol && (
        <span className="varnox-node-badge" data-empty={protocol ? undefined : true} aria-hidden={protocol ? undefined : true}>
          {protocol ?? "—"}
        </span>
      )}
      <Latency epoch={epoch} name={name} gateOpen={gateOpen} />
    </span>
  );
}

/** A node's latency: dots until the network answers, "-" for 2 s and then "Timeout" without a number. */
function Latency({ epoch, name, gateOpen }: { epoch: number; name: string; gateOpen: boolean }) {
  const { data } = useNodeDelayOf(epoch, name);
  const [late, setLate] = useState(false);
  useEffect(() => {
    setLate(false);
    if (data !== "-") return;
    const timer = setTimeout(() => setLate(true), TIMEOUT_AFTER_MS);
    return () => clearTimeout(timer);
  }, [data]);
  if (!gateOpen || data === undefined)
    return (
      <span className="varnox-node-latency" aria-label={translate("loading")}>
        <span className="varnox-spinner varnox-spinner-dots varnox-spinner-sm" aria-hidden>
          <span />
          <span />
          <span />
        </span>
      </span>
    );
  const text = typeof data === "number" ? `${data}ms` : late ? translate("timeout") : "-";
  return (
    <span className="varnox-node-latency" data-tone={typeof data === "number" ? (data < 300 ? "good" : data < 800 ? "fair" : "slow") : "none"}>
      {text}
    </span>
  );
}
