import type { RuleAction, RuleKind } from "../../data";
import { translate } from "../../texts";
import { ACTION_LOOK, KIND_LOOK } from "./ruleLook";

export function ActionBadge({ action }: { action: RuleAction }) {
  const look = ACTION_LOOK[action];
  return (
    <span className="varnox-rule-action" style={{ color: look.color, background: look.background }}>
      {translate(look.textKey)}
    </span>
  );
}

export function KindBadge({ kind }: { kind: RuleKind }) {
  const look = KIND_LOOK[kind];
  return (
    <span className="varnox-rule-kind" title={translate(look.textKey)}>
      <b>{look.glyph}</b> {look.short}
    </span>
  );
}
