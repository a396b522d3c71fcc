import { GitBranch, Globe, Info } from "lucide-react";
import { useEffect, useState } from "react";
import { getAppVersion } from "../../backend/commands";
import { SettingsRow, ToggleRow } from "../../kit";
import { emit } from "../../platform";
import { setLanguage } from "../../settings";
import { useAppContext } from "../../shell/contexts";
import { currentLanguage, reloadLanguage, translate } from "../../texts";
import { AboutSheet } from "./AboutSheet";

const PURPLE = "#af52de";

function LanguageRow() {
  const { handleLanguageChange } = useAppContext();
  const [zh, setZh] = useState(currentLanguage() === "zh");
  const toggle = async () => {
    const next = zh ? "en" : "zh";
    setZh(!zh);
    try {
      await setLanguage(next);
      await reloadLanguage();
      emit("status-changed").catch(() => {});
      handleLanguageChange(next);
    } catch (error) {
      console.error("Failed to switch language:", error);
      setZh(zh);
    }
  };
  return (
    <ToggleRow
      rowId="language"
      icon={<Globe size={16} aria-hidden />}
      iconColor={PURPLE}
      title={translate("language")}
      subtitle={translate("language_description")}
      checked={zh}
      onChange={() => void toggle()}
    />
  );
}

export default function SettingsScreen() {
  const { setActiveScreen } = useAppContext();
  const [aboutOpen, setAboutOpen] = useState(false);
  const [version, setVersion] = useState("");

  useEffect(() => {
    getAppVersion().then(setVersion, (error) => console.error("Error fetching version:", error));
  }, []);

  return (
    <div className="varnox-scrollpage" style={aboutOpen ? { overflow: "hidden" } : undefined}>
      <div className="varnox-page-inner flex flex-col gap-4">
        <h1 className="px-1 pt-2 text-[22px] font-bold">{translate("settings")}</h1>
        <section className="varnox-grouped-card">
          <LanguageRow />
        </section>
        <section className="varnox-grouped-card">
          <SettingsRow
            rowId="router-settings"
            icon={<GitBranch size={16} aria-hidden />}
            title={translate("router_settings", "Router Settings")}
            onPress={() => setActiveScreen("router_settings")}
          />
          <SettingsRow rowId="about" icon={<Info size={16} aria-hidden />} title={translate("about")} onPress={() => setAboutOpen(true)} />
        </section>
        <footer className="mt-2 text-center text-[11px]" style={{ color: "var(--varnox-label-tertiary)" }}>
          {translate("version")} {version}
        </footer>
      </div>
      <AboutSheet open={aboutOpen} onClose={() => setAboutOpen(false)} />
    </div>
  );
}
