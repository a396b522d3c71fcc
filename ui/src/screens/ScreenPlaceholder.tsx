import type { ReactNode } from "react";

/** A screen whose content is not built yet: its title and icon, clearly empty. */
export function ScreenPlaceholder({ title, icon }: { title: string; icon: ReactNode }) {
  return (
    <div className="varnox-scrollpage">
      <div className="varnox-page-inner flex h-full flex-col items-center justify-center gap-3" data-placeholder>
        <span className="grid size-14 place-items-center rounded-2xl" style={{ background: "var(--varnox-fill)", color: "var(--varnox-label-secondary)" }}>
          {icon}
        </span>
        <h1 className="text-[17px] font-semibold">{title}</h1>
      </div>
    </div>
  );
}
