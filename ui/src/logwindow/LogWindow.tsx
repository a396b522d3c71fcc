import { translate } from "../texts";

export default function LogWindow() {
  return (
    <div className="varnox-mac-window" data-window="log">
      <header className="varnox-mac-toolbar">
        <h1 className="text-[13px] font-semibold">{translate("log_viewer")}</h1>
      </header>
      <div className="varnox-mac-content grid place-items-center text-[13px]" style={{ color: "var(--varnox-label-tertiary)" }}>
        {translate("no_log_records")}
      </div>
      <footer className="varnox-mac-statusbar" />
    </div>
  );
}
