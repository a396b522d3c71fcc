import { useEffect, useRef } from "react";
import { RULE_ACTIONS, sameFamilyKinds, RULE_KINDS, type RuleAction, type RuleKind } from "../../data";
import { TextField } from "../../kit";
import { translate } from "../../texts";
import { ACTION_LOOK, KIND_LOOK } from "./ruleLook";
import { Segmented } from "./Segmented";

export interface RuleDraft {
  action: RuleAction;
  kind: RuleKind;
  value: string;
}

/** The fields shared by the add and edit sheets: action, kind, value, the button and the preview. */
export function RuleForm({
  draft,
  onChange,
  onSubmit,
  submitLabel,
  kinds = RULE_KINDS,
  fixedKind = false,
  multiline = false,
  formId,
}: {
  draft: RuleDraft;
  onChange: (draft: RuleDraft) => void;
  onSubmit: () => void;
  submitLabel: string;
  kinds?: readonly RuleKind[];
  fixedKind?: boolean;
  /** Several values may be pasted at once, one a line or separated by commas. */
  multiline?: boolean;
  formId: string;
}) {
  const look = ACTION_LOOK[draft.action];
  const kindLook = KIND_LOOK[draft.kind];
  const trimmed = draft.value.trim();
  return (
    <div className="flex flex-col gap-3" data-form={formId}>
      <div className="flex flex-col gap-1.5">
        <span className="varnox-rule-label">{translate("rule_action")}</span>
        <Segmented
          name="action"
          label={translate("rule_action")}
          value={draft.action}
          onChange={(action) => onChange({ ...draft, action })}
          segments={RULE_ACTIONS.map((action) => ({ value: action, label: translate(ACTION_LOOK[action].textKey), color: ACTION_LOOK[action].color }))}
        />
      </div>
      <div className="flex flex-col gap-1.5">
        <span className="varnox-rule-label">{translate("rule_match")}</span>
        {fixedKind ? (
          <span className="varnox-rule-fixed-kind" data-kind={draft.kind}>
            <b>{kindLook.glyph}</b> {kindLook.short} · {translate(kindLook.textKey)}
          </span>
        ) : (
          <Segmented
            name="kind"
            label={translate("rule_match")}
            value={draft.kind}
            onChange={(kind) => onChange({ ...draft, kind })}
            segments={kinds.map((kind) => ({
              value: kind,
              label: (
                <>
                  <b className="font-mono">{KIND_LOOK[kind].glyph}</b> {translate(KIND_LOOK[kind].textKey)}
                </>
              ),
            }))}
          />
        )}
      </div>
      <div className="flex items-start gap-2">
        {multiline ? (
          <ValuesField
            value={draft.value}
            onChange={(value) => onChange({ ...draft, value })}
            placeholder={kindLook.placeholder}
            label={translate(kindLook.textKey)}
            onSubmit={onSubmit}
          />
        ) : (
          <TextField
            className="min-w-0 flex-1"
            value={draft.value}
            onChange={(value) => onChange({ ...draft, value })}
            placeholder={kindLook.placeholder}
            label={translate(kindLook.textKey)}
            onSubmit={onSubmit}
            mono
            compact
            autoFocus
          />
        )}
        <button
          type="button"
          className="varnox-rule-submit"
          style={{ background: look.solid }}
          disabled={trimmed === ""}
          onClick={onSubmit}
          data-submit={formId}
        >
          {submitLabel}
        </button>
      </div>
      <p className="varnox-rule-preview" style={{ color: look.color }} aria-live="polite">
        {translate(look.textKey)}: {translate(kindLook.previewKey, { v: trimmed === "" ? kindLook.placeholder : trimmed })}
      </p>
      <p className="varnox-rule-hint">{translate("rule_priority_hint")}</p>
    </div>
  );
}

export { sameFamilyKinds };

/**
 * A text area for one or more values: a single-line field would drop the line
 * breaks of a pasted list. Enter adds; Shift+Enter starts a new line.
 */
function ValuesField({ value, onChange, placeholder, label, onSubmit }: { value: string; onChange: (value: string) => void; placeholder: string; label: string; onSubmit: () => void }) {
  const ref = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    const frame = requestAnimationFrame(() => ref.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, []);
  const lines = Math.min(4, Math.max(1, value.split("\n").length));
  return (
    <textarea
      ref={ref}
      className="varnox-textfield varnox-rule-values min-w-0 flex-1"
      data-mono
      data-compact
      rows={lines}
      value={value}
      placeholder={placeholder}
      aria-label={label}
      spellCheck={false}
      autoComplete="off"
      onChange={(event) => onChange(event.target.value)}
      onKeyDown={(event) => {
        if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
          event.preventDefault();
          onSubmit();
        }
      }}
    />
  );
}
