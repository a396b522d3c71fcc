// A setting that could not be written (a full disk, a store that refuses) is
// told to the user with the store's own error: a switch that silently springs
// back looks broken, and the console is not where a user looks.
import { toast } from "sonner";
import { errorText } from "../platform";
import { translate } from "../texts";

// Longer than the shell's default: the cause is worth reading.
export const SAVE_FAILURE_TOAST_MS = 6000;

export function toastSaveFailure(error: unknown): void {
  toast.error(translate("settings_save_failed"), { description: errorText(error), duration: SAVE_FAILURE_TOAST_MS });
}
