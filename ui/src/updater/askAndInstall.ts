import { dialog } from "../platform";
import { translate } from "../texts";
import { installUpdate, type UpdateInfo } from "./UpdateProvider";

/** Asks whether to install the downloaded update; on OK installs it. Answers whether it was installed. */
export async function askAndInstall(update: UpdateInfo): Promise<boolean> {
  const ok = await dialog.confirm(translate("update_downloaded"), { title: translate("update_install"), kind: "info" });
  if (!ok) return false;
  await installUpdate(update);
  return true;
}
