import { House, Layers, Settings } from "lucide-react";
import type { ReactNode } from "react";
import { translate } from "../texts";

interface DockEntry {
  id: "home" | "configuration" | "settings";
  icon: ReactNode;
}

const entries: DockEntry[] = [
  { id: "home", icon: <House size={18} strokeWidth={1.8} aria-hidden /> },
  { id: "configuration", icon: <Layers size={18} strokeWidth={1.8} aria-hidden /> },
  { id: "settings", icon: <Settings className="varnox-dock-gear" size={18} strokeWidth={1.8} aria-hidden /> },
];

/**
 * Three equal buttons that switch the screen. The labels are looked up at
 * each drawing, and the shell draws the dock again whenever the screen or
 * the language changes.
 */
export function Dock({ activeScreen, onSelect }: { activeScreen: string; onSelect: (id: string) => void }) {
  return (
    <nav className="varnox-dock" aria-label="Varnox">
      {entries.map(({ id, icon }) => {
        const active = id === activeScreen;
        const label = translate(id);
        return (
          <button
            key={id}
            type="button"
            data-screen-id={id}
            data-active={active || undefined}
            aria-current={active ? "page" : undefined}
            onClick={() => onSelect(id)}
          >
            {icon}
            <span className="varnox-dock-label">{label}</span>
          </button>
        );
      })}
    </nav>
  );
}
