import { CloudUpload } from "lucide-react";
import { useRef } from "react";
import { translate } from "../texts";
import { askAndInstall } from "./askAndInstall";
import { useUpdate } from "./UpdateProvider";

/** The pill over the home screen's top right corner, shown once an update is downloaded. */
export default function UpdateButton() {
  const { updateInfo, downloadComplete } = useUpdate();
  const busy = useRef(false);
  if (!downloadComplete || !updateInfo) return null;
  const press = async () => {
    if (busy.current) return;
    busy.current = true;
    try {
      await askAndInstall(updateInfo);
    } catch (error) {
      console.error("Installation error:", error);
    } finally {
      busy.current = false;
    }
  };
  return (
    <button
      type="button"
      aria-label={translate("install_new_update")}
      title={translate("install_new_update")}
      data-action="install-update"
      className="inline-flex h-[22px] items-center gap-1 rounded-full px-2.5 text-[10px] font-semibold text-white shadow-sm transition-transform active:scale-95"
      style={{ background: "var(--varnox-blue-solid)" }}
      onClick={() => void press()}
    >
      <CloudUpload size={11} aria-hidden />
      {translate("update", "Update")}
    </button>
  );
}
