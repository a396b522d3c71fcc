import { Globe, Shield } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { RestoreChoice } from "../../engine";
import { toastSaveFailure } from "../../kit";
import { getStoredRuleMode, setRuleMode, setStoreValue, SettingKey, type RuleMode } from "../../settings";
import { translate } from "../../texts";

const MODES: { mode: RuleMode; icon: typeof Shield; tip: string }[] = [
  { mode: "rules", icon: Shield, tip: "rules_tip" },
  { mode: "global", icon: Globe, tip: "global_tip" },
];

/**
 * The rule mode as the switch shows it after reading the store. Nothing
 * stored: "rules" is stored and shown. A failed read shows "rules" and stores
 * nothing, so a passing failure never overwrites a stored "global".
 */
export async function loadRuleMode(): Promise<string> {
  let stored: unknown;
  try {
    stored = await getStoredRuleMode();
  } catch (error) {
    console.error("获取规则模式发生错误:", error);
    return "rules";
  }
  if (typeof stored === "string" && stored !== "") return stored;
  await setRuleMode("rules").catch((error: unknown) => console.error("获取规则模式发生错误:", error));
  return "rules";
}

export function RuleModeSwitch({ onChanged }: { onChanged: (restore: RestoreChoice) => Promise<boolean> }) {
  const [mode, setMode] = useState<string>("rules");
  // The two halves of the grid are equal, so the pill's place follows from
  // the chosen index alone: drawn in the first frame, with no layout read.
  const chosenIndex = MODES.findIndex((entry) => entry.mode === mode);
  const buttons = useRef<Record<string, HTMLButtonElement | null>>({});

  useEffect(() => {
    let alive = true;
    void loadRuleMode().then((value) => alive && setMode(value));
    return () => {
      alive = false;
    };
  }, []);

  const choose = async (next: RuleMode) => {
    if (next === mode) return;
    const previous = mode;
    setMode(next);
    try {
      await setRuleMode(next);
    } catch (error) {
      console.error("[home] storing the rule mode failed:", error);
      setMode(previous);
      toastSaveFailure(error);
      return;
    }
    // A restart that failed put the stored mode back: so does the switch.
    if (!(await onChanged(() => setStoreValue(SettingKey.ruleMode, previous)))) setMode(previous);
  };

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    event.preventDefault();
    const next: RuleMode = event.key === "ArrowLeft" ? "rules" : "global";
    void choose(next);
    buttons.current[next]?.focus();
  };

  return (
    <div className="varnox-segmented varnox-rule-switch" role="radiogroup" aria-label={`${translate("rules")} / ${translate("global")}`} onKeyDown={onKeyDown}>
      {chosenIndex >= 0 && (
        <span
          className="varnox-segmented-pill"
          aria-hidden
          style={{ left: 0, width: "calc((100% - 4px) / 2)", transform: `translateX(calc(${chosenIndex * 100}% + 2px))` }}
        />
      )}
      {MODES.map(({ mode: value, icon: Icon, tip }) => {
        const chosen = mode === value;
        return (
          <button
            key={value}
            ref={(el) => void (buttons.current[value] = el)}
            type="button"
            role="radio"
            aria-checked={chosen}
            tabIndex={chosen || (mode !== "rules" && mode !== "global" && value === "rules") ? 0 : -1}
            title={translate(tip)}
            data-chosen={chosen || undefined}
            onClick={() => void choose(value)}
          >
            <Icon size={14} aria-hidden />
            {translate(value)}
          </button>
        );
      })}
    </div>
  );
}
