// Tells the user once, when the main window first shows, about files the
// backend could not read at start: the subscription database or the settings
// moved aside (and where the copy is), or a database it could not open.
import { useEffect, useState } from "react";
import { takeStartupNotices, type StartupNotice } from "../backend/commands";
import { SettingsSheet } from "../kit";
import { translate } from "../texts";

/** What the sheet says about one notice: a sentence and the path it names. */
export function describeNotice(notice: StartupNotice): { text: string; path: string } {
  switch (notice.kind) {
    case "database_reset":
      return { text: translate("startup_notice_database_reset"), path: notice.copy };
    case "settings_reset":
      return { text: translate("startup_notice_settings_reset"), path: notice.copy };
    case "database_unreadable":
      return { text: translate("startup_notice_database_unreadable", { reason: notice.reason }), path: notice.file };
  }
}

// The backend hands the notices out once; every mount of the page shares the
// one answer, so a remount cannot swallow them.
let taken: Promise<StartupNotice[]> | null = null;
function noticesOnce(): Promise<StartupNotice[]> {
  taken ??= takeStartupNotices().catch((error) => {
    console.warn("[startup] reading the start-up notices failed:", error);
    return [];
  });
  return taken;
}

export function resetStartupNoticesForTests() {
  taken = null;
}

export function StartupNotices() {
  const [notices, setNotices] = useState<StartupNotice[]>([]);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    let alive = true;
    void noticesOnce().then((found) => {
      if (!alive || found.length === 0) return;
      setNotices(found);
      setOpen(true);
    });
    return () => {
      alive = false;
    };
  }, []);

  return (
    <SettingsSheet open={open} onClose={() => setOpen(false)} title={translate("startup_notice_title")} maxWidth={300}>
      <div className="flex flex-col gap-3 text-left text-[12px]" data-modal="startup-notices">
        {notices.map((notice, index) => {
          const { text, path } = describeNotice(notice);
          return (
            <section key={index} className="flex flex-col gap-1" data-notice={notice.kind}>
              <p>{text}</p>
              <p className="font-mono text-[11px] break-all select-text" style={{ color: "var(--varnox-label-secondary)" }}>
                {path}
              </p>
            </section>
          );
        })}
      </div>
    </SettingsSheet>
  );
}
