// The rules screen's state: the three sets as loaded once when the screen
// opens, and the add, edit and delete operations that change them and write
// each changed set back at once. A write that fails is reported and the
// stored sets are shown again, so the list never shows what is not stored.
// Nothing can be edited until a load has succeeded: a save writes a whole
// set, and one made from the empty copy of a failed load would overwrite
// the user's rules.
import { useCallback, useEffect, useRef, useState } from "react";
import { toast } from "sonner";
import {
  addRules,
  addToast,
  deleteRule,
  editRule,
  emptyRuleSets,
  loadAllRuleSets,
  saveRuleSets,
  type Rule,
  type RuleAction,
  type RuleKind,
  type RuleSets,
} from "../../data";
import { translate } from "../../texts";

export interface Flash {
  action: RuleAction;
  kind: RuleKind;
  tick: number;
}

/** Why a typed value was refused, naming it. */
function invalidValueText(kind: RuleKind, value: string): string {
  return translate(kind === "ip_cidr" ? "rule_value_not_ip_range" : "rule_value_not_domain", { v: value });
}

export function useRuleEditor() {
  const [sets, setSets] = useState<RuleSets>(emptyRuleSets);
  const [status, setStatus] = useState<"loading" | "loaded" | "failed">("loading");
  const [flash, setFlash] = useState<Flash | null>(null);
  const current = useRef(sets);
  current.current = sets;
  const editable = useRef(false);
  const live = useRef(true);

  const load = useCallback(() => {
    setStatus("loading");
    loadAllRuleSets().then(
      (loadedSets) => {
        if (!live.current) return;
        setSets(loadedSets);
        editable.current = true;
        setStatus("loaded");
      },
      (error) => {
        console.error("Failed to load rules:", error);
        toast.error(translate("load_rules_failed"));
        if (live.current) setStatus("failed");
      },
    );
  }, []);

  useEffect(() => {
    live.current = true;
    load();
    return () => {
      live.current = false;
    };
  }, [load]);

  const mark = (action: RuleAction, kind: RuleKind) => setFlash((f) => ({ action, kind, tick: (f?.tick ?? 0) + 1 }));

  const persist = useCallback(async (next: RuleSets, previous: RuleSets, changed: RuleAction[]): Promise<boolean> => {
    setSets(next);
    try {
      await saveRuleSets(next, previous, changed);
      return true;
    } catch (error) {
      console.error("Failed to save rules:", error);
      toast.error(translate("rules_save_failed"));
      const stored = await loadAllRuleSets().catch(() => previous);
      setSets(stored);
      return false;
    }
  }, []);

  /** Adds the input's values; true when something was added (the field is then cleared). */
  const add = useCallback(
    async (action: RuleAction, kind: RuleKind, input: string): Promise<boolean> => {
      if (!editable.current) return false;
      const previous = current.current;
      const outcome = addRules(previous, action, kind, input);
      if (outcome.kind === "empty") {
        toast.error(translate("input_empty"));
        return false;
      }
      if (outcome.kind === "invalid") {
        toast.error(invalidValueText(kind, outcome.value));
        return false;
      }
      if (outcome.kind === "exists") {
        toast.error(translate("rule_exists"));
        return false;
      }
      mark(action, kind);
      if (!(await persist(outcome.sets, previous, [action]))) return false;
      const message = addToast(outcome);
      if (message.key === "rules_bulk_added") toast.success(translate(message.key, { added: message.added, dupes: message.dupes }));
      else toast.success(translate(message.key));
      return true;
    },
    [persist],
  );

  /** Saves an edit; true when the sheet may close. */
  const edit = useCallback(
    async (rule: Rule, action: RuleAction, kind: RuleKind, input: string): Promise<boolean> => {
      if (!editable.current) return false;
      const previous = current.current;
      const outcome = editRule(previous, rule, action, kind, input);
      if (outcome.kind === "empty") {
        toast.error(translate("input_empty"));
        return false;
      }
      if (outcome.kind === "unchanged") return true;
      if (outcome.kind === "invalid") {
        toast.error(invalidValueText(kind, outcome.value));
        return false;
      }
      if (outcome.kind === "exists") {
        toast.error(translate("rule_exists"));
        return false;
      }
      mark(action, kind);
      if (!(await persist(outcome.sets, previous, outcome.changed))) return true;
      toast.success(translate(outcome.conflict ? "rule_conflict_other_action" : "save_success"));
      return true;
    },
    [persist],
  );

  const remove = useCallback(
    async (rule: Rule) => {
      if (!editable.current) return;
      const previous = current.current;
      if (await persist(deleteRule(previous, rule), previous, [rule.action])) toast.success(translate("delete_success"));
    },
    [persist],
  );

  return { sets, loaded: status === "loaded", failed: status === "failed", retry: load, flash, add, edit, remove };
}
