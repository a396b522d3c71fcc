import { Binoculars, Moon, Sun, SunMoon } from "lucide-react";
import { useState } from "react";
import { createWindow } from "../../backend/commands";
import { RadioList, SettingsRow, SettingsSheet } from "../../kit";
import type { ThemePref } from "../../settings";
import { useTheme } from "../../shell/ThemeContext";
import { LOG_WINDOW_TAG } from "../../shell/windowTag";
import { translate } from "../../texts";

const PURPLE = "#5856D6";
const ICON = 16;

function AppearanceRow() {
  const { pref, setPref } = useTheme();
  const [open, setOpen] = useState(false);
  const icon = pref === "light" ? <Sun size={ICON} aria-hidden /> : pref === "dark" ? <Moon size={ICON} aria-hidden /> : <SunMoon size={ICON} aria-hidden />;
  return (
    <>
      <SettingsRow
        rowId="appearance"
        icon={icon}
        iconColor={PURPLE}
        title={translate("appearance")}
        subtitle={translate("appearance_desc")}
        badge={translate(`theme_${pref}`)}
        onPress={() => setOpen(true)}
      />
      <SettingsSheet open={open} onClose={() => setOpen(false)} title={translate("appearance")}>
        <RadioList<ThemePref>
          label={translate("appearance")}
          value={pref}
          onChange={(next) => {
            setPref(next);
            setOpen(false);
          }}
          options={[
            { key: "system", label: translate("theme_system") },
            { key: "light", label: translate("theme_light") },
            { key: "dark", label: translate("theme_dark") },
          ]}
        />
      </SettingsSheet>
    </>
  );
}

function LogWindowRow() {
  return (
    <SettingsRow
      rowId="log-window"
      icon={<Binoculars size={ICON} aria-hidden />}
      iconColor={PURPLE}
      title={translate("open_advanced_settings")}
      subtitle={translate("open_log_desc")}
      onPress={() => createWindow(LOG_WINDOW_TAG, LOG_WINDOW_TAG, "Log").catch((error) => console.error("Failed to open the log window:", error))}
    />
  );
}

export default function DeveloperOptionsScreen() {
  return (
    <div className="varnox-scrollpage">
      <div className="varnox-page-inner flex flex-col gap-5">
        <h1 className="px-1 pt-2 text-[22px] font-bold">{translate("developer_options")}</h1>
        <section className="varnox-grouped-card">
          <AppearanceRow />
        </section>
        <section className="varnox-grouped-card">
          <LogWindowRow />
        </section>
      </div>
    </div>
  );
}
