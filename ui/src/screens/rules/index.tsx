// RuleSetEditor: the user's own routing rules (reject, direct, proxy) by
// domain, domain suffix or IP range. Changes are stored at once and take
// effect when the configuration is next built.
import { ChevronLeft, Info, Pencil, Plus, RotateCw, Trash2 } from "lucide-react";
import { useMemo, useState } from "react";
import { FILTER_THRESHOLD, filterRules, flattenRules, sameFamilyKinds, type Rule } from "../../data";
import { Spinner, TextField } from "../../kit";
import { useAppContext } from "../../shell/contexts";
import { translate } from "../../texts";
import { ActionBadge, KindBadge } from "./Badges";
import { BottomSheet } from "./BottomSheet";
import { InfoModal } from "./InfoModal";
import { RuleForm, type RuleDraft } from "./RuleForm";
import { ACTION_LOOK } from "./ruleLook";
import { useRuleEditor, type Flash } from "./useRuleEditor";
import "./rules.css";

function RuleRow({ rule, flash, onEdit, onDelete }: { rule: Rule; flash: Flash | null; onEdit: () => void; onDelete: () => void }) {
  const flashing = flash && flash.action === rule.action && flash.kind === rule.kind;
  const valueText = `${translate(ACTION_LOOK[rule.action].textKey)} ${rule.value}`;
  return (
    <div
      key={flashing ? `f${flash.tick}` : "row"}
      className="varnox-rule-row"
      data-rule={`${rule.action}:${rule.kind}:${rule.value}`}
      data-flash={flashing || undefined}
      style={flashing ? ({ "--varnox-rule-flash": ACTION_LOOK[rule.action].background } as React.CSSProperties) : undefined}
    >
      <ActionBadge action={rule.action} />
      <KindBadge kind={rule.kind} />
      <span className="varnox-rule-value varnox-selectable" title={rule.value}>
        {rule.value}
      </span>
      <button type="button" className="varnox-rule-icon-btn" aria-label={`${translate("edit")} ${valueText}`} onClick={onEdit} data-action="edit">
        <Pencil size={13} aria-hidden />
      </button>
      <button type="button" className="varnox-rule-icon-btn" data-danger aria-label={`${translate("delete")} ${valueText}`} onClick={onDelete} data-action="delete">
        <Trash2 size={13} aria-hidden />
      </button>
    </div>
  );
}

export default function RuleSetEditor() {
  const { setActiveScreen } = useAppContext();
  const { sets, loaded, failed, retry, flash, add, edit, remove } = useRuleEditor();
  const [filter, setFilter] = useState("");
  const [infoOpen, setInfoOpen] = useState(false);
  const [addOpen, setAddOpen] = useState(false);
  const [draft, setDraft] = useState<RuleDraft>({ action: "direct", kind: "domain", value: "" });
  const [editing, setEditing] = useState<{ rule: Rule; draft: RuleDraft } | null>(null);

  const rules = useMemo(() => flattenRules(sets), [sets]);
  const showFilter = rules.length > FILTER_THRESHOLD;
  const shown = showFilter ? filterRules(rules, filter) : rules;

  const submitAdd = async () => {
    if (await add(draft.action, draft.kind, draft.value)) setDraft((d) => ({ ...d, value: "" }));
  };
  const submitEdit = async () => {
    if (!editing) return;
    if (await edit(editing.rule, editing.draft.action, editing.draft.kind, editing.draft.value)) setEditing(null);
  };
  const openEdit = (rule: Rule) => {
    setAddOpen(false);
    setEditing({ rule, draft: { ...rule } });
  };

  return (
    <div className="varnox-scrollpage" data-rules-screen>
      <div className="varnox-page-inner flex flex-col gap-3">
        <header className="flex items-center gap-1 pt-2">
          <button type="button" className="varnox-rule-icon-btn" aria-label={translate("settings")} onClick={() => setActiveScreen("settings")}>
            <ChevronLeft size={18} aria-hidden />
          </button>
          <h1 className="text-[22px] font-semibold">{translate("router_settings", "Router Settings")}</h1>
        </header>

        <div className="flex items-center justify-between px-1">
          <span className="varnox-section-title !p-0" data-count={rules.length}>
            {translate("rules_count_label")} · {rules.length}
          </span>
          <button type="button" className="varnox-rule-icon-btn" aria-label={translate("rule_info_title")} onClick={() => setInfoOpen(true)} data-action="info">
            <Info size={15} aria-hidden />
          </button>
        </div>

        {showFilter && (
          <TextField value={filter} onChange={setFilter} placeholder={translate("filter_placeholder")} compact className="px-0.5" />
        )}

        <section className="varnox-grouped-card" aria-label={translate("router_settings", "Router Settings")}>
          {failed ? (
            <div className="varnox-rule-load-failed" role="alert">
              <p>{translate("load_rules_failed")}</p>
              <button type="button" className="varnox-rule-add" onClick={retry} data-action="retry-load">
                <RotateCw size={15} aria-hidden />
                {translate("rules_load_retry")}
              </button>
            </div>
          ) : !loaded ? (
            <div className="grid place-items-center py-6">
              <Spinner />
            </div>
          ) : (
            <>
              {shown.map((rule) => (
                <RuleRow
                  key={`${rule.action}:${rule.kind}:${rule.value}`}
                  rule={rule}
                  flash={flash}
                  onEdit={() => openEdit(rule)}
                  onDelete={() => void remove(rule)}
                />
              ))}
              {showFilter && filter.trim() !== "" && shown.length === 0 && (
                <p className="varnox-rule-empty">{translate("no_matching_rules")}</p>
              )}
              <button type="button" className="varnox-rule-add" onClick={() => setAddOpen(true)} data-action="add-rule">
                <Plus size={15} aria-hidden />
                {translate("add_rule")}
              </button>
            </>
          )}
        </section>

        <p className="px-1 text-[11px]" style={{ color: "var(--varnox-label-secondary)" }}>
          {translate("rules_effective_info")}
        </p>
      </div>

      <BottomSheet open={addOpen} onClose={() => setAddOpen(false)} title={translate("add_rule")} sheetId="add-rule">
        <RuleForm formId="add" multiline draft={draft} onChange={setDraft} onSubmit={() => void submitAdd()} submitLabel={translate("add")} />
      </BottomSheet>

      <BottomSheet open={editing !== null} onClose={() => setEditing(null)} title={translate("edit_rule")} sheetId="edit-rule">
        {editing && (
          <RuleForm
            formId="edit"
            draft={editing.draft}
            onChange={(next) => setEditing({ ...editing, draft: next })}
            onSubmit={() => void submitEdit()}
            submitLabel={translate("save")}
            kinds={sameFamilyKinds(editing.rule.kind)}
            fixedKind={editing.rule.kind === "ip_cidr"}
          />
        )}
      </BottomSheet>

      <InfoModal open={infoOpen} onClose={() => setInfoOpen(false)} />
    </div>
  );
}
