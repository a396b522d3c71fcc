import { ArrowRight } from "lucide-react";
import { Fragment } from "react";
import { RULE_ACTIONS, RULE_KINDS } from "../../data";
import { SettingsSheet } from "../../kit";
import { translate } from "../../texts";
import { ActionBadge, KindBadge } from "./Badges";
import { ACTION_LOOK, KIND_LOOK } from "./ruleLook";

export function InfoModal({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <SettingsSheet open={open} onClose={onClose} title={translate("rule_info_title")} cancelLabel={translate("close")} maxWidth={300}>
      <div className="flex flex-col gap-4 text-left text-[12px]" data-modal="rule-info">
        <section className="flex flex-col gap-1.5">
          <h3 className="varnox-rule-label">{translate("rule_section_action")}</h3>
          {RULE_ACTIONS.map((action) => (
            <div key={action} className="flex items-center gap-2">
              <ActionBadge action={action} />
              <span>{translate(ACTION_LOOK[action].infoKey)}</span>
            </div>
          ))}
        </section>
        <section className="flex flex-col gap-1.5">
          <h3 className="varnox-rule-label">{translate("rule_section_match")}</h3>
          {RULE_KINDS.map((kind) => (
            <div key={kind} className="flex items-center gap-2">
              <KindBadge kind={kind} />
              <span>{translate(KIND_LOOK[kind].textKey)}</span>
              <span className="ml-auto font-mono" style={{ color: "var(--varnox-label-secondary)" }}>
                {KIND_LOOK[kind].placeholder}
              </span>
            </div>
          ))}
        </section>
        <section className="flex flex-col gap-1.5">
          <h3 className="varnox-rule-label">{translate("rule_section_priority")}</h3>
          <div className="flex items-center gap-1.5">
            {RULE_ACTIONS.map((action, index) => (
              <Fragment key={action}>
                {index > 0 && <ArrowRight size={12} aria-hidden style={{ color: "var(--varnox-label-tertiary)" }} />}
                <ActionBadge action={action} />
              </Fragment>
            ))}
          </div>
          <p style={{ color: "var(--varnox-label-secondary)" }}>{translate("rule_priority_hint")}</p>
        </section>
        <p style={{ color: "var(--varnox-label-secondary)" }}>{translate("rules_effective_info")}</p>
      </div>
    </SettingsSheet>
  );
}
