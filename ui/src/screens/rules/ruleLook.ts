// How actions and kinds look on the rules screen: colours, glyphs, short
// names, placeholders and the texts that name them.
import type { RuleAction, RuleKind } from "../../data";

/** color: the action's text; solid: the ground of white text in its colour; background: its pale tint. */
export const ACTION_LOOK: Record<RuleAction, { color: string; solid: string; background: string; textKey: string; infoKey: string }> = {
  reject: { color: "var(--varnox-red)", solid: "var(--varnox-fixed-red)", background: "rgba(255, 59, 48, 0.12)", textKey: "action_reject", infoKey: "reject_rules_info" },
  direct: { color: "var(--varnox-green)", solid: "var(--varnox-green-solid)", background: "rgba(52, 199, 89, 0.12)", textKey: "action_direct", infoKey: "direct_rules_info" },
  proxy: { color: "var(--varnox-blue)", solid: "var(--varnox-blue-solid)", background: "rgba(0, 122, 255, 0.12)", textKey: "action_proxy", infoKey: "proxy_rules_info" },
};

export const KIND_LOOK: Record<RuleKind, { glyph: string; short: string; placeholder: string; textKey: string; previewKey: string }> = {
  domain: { glyph: "=", short: "DOM", placeholder: "example.com", textKey: "kind_domain", previewKey: "preview_domain" },
  domain_suffix: { glyph: "*.", short: "SFX", placeholder: ".example.com", textKey: "kind_domain_suffix", previewKey: "preview_domain_suffix" },
  ip_cidr: { glyph: "/", short: "CIDR", placeholder: "192.168.1.0/24", textKey: "kind_ip_cidr", previewKey: "preview_ip_cidr" },
};
