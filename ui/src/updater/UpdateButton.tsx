import { CloudUpload } from "lucide-react";
import { translate } from "../texts";
import { useUpdate } from "./UpdateProvider";

/** The pill over the home screen's top right corner, shown once an update is downloaded. */
export default function UpdateButton() {
  const { updateInfo, downloadComplete } = useUpdate();
  if (!downloadComplete || !updateInfo) return null;
  return (
    <button
      type="button"
      aria-label={translate("install_new_update")}
      className="inline-flex h-[22px] items-center gap-1 rounded-full px-2.5 text-[10px] font-semibold text-white"
      style={{ background: "linear-gradient(140deg, #4DA3FF 0%, #007AFF 100%)" }}
    >
      <CloudUpload size={11} aria-hidden />
      {translate("update", "Update")}
    </button>
  );
}
