// Native dialogs, modal to the calling window.
//
// Commands:
//   plugin:dialog|message {message, title?, kind?: "info"|"warning"|"error",
//                          buttons?: "Ok"|"OkCancel"|"YesNo", okLabel?, cancelLabel?}
//     -> "Ok" | "Cancel" | "Yes" | "No" (the button pressed; closing the dialog is "Cancel"/"No")
//   plugin:dialog|open {options: {title?, defaultPath?, directory?, multiple?,
//                                 filters?: {name, extensions: string[]}[]}}
//     -> string | string[] | null (null when cancelled)
//   plugin:dialog|save {options: {title?, defaultPath?, filters?}} -> string | null
// A chosen path is added to the file-system scope of the calling window.
import { invoke } from "./core";

export type DialogKind = "info" | "warning" | "error";

export interface MessageOptions {
  title?: string;
  kind?: DialogKind;
  okLabel?: string;
  cancelLabel?: string;
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenOptions {
  title?: string;
  defaultPath?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
}

type Button = "Ok" | "Cancel" | "Yes" | "No";

function withOptions(message: string, options: string | MessageOptions | undefined) {
  return typeof options === "string" ? { message, title: options } : { message, ...options };
}

// The OK and Cancel labels in the interface's language, which the texts set
// whenever the language changes: the backend's own are English.
let buttonLabels: { ok?: string; cancel?: string } = {};

export function setDialogButtonLabels(labels: { ok: string; cancel: string }): void {
  buttonLabels = labels;
}

const labelled = (labels: Partial<Pick<MessageOptions, "okLabel" | "cancelLabel">>) =>
  Object.fromEntries(Object.entries(labels).filter(([, value]) => value !== undefined));

export async function message(text: string, options?: string | MessageOptions): Promise<void> {
  const labels = labelled({ okLabel: buttonLabels.ok });
  await invoke<Button>("plugin:dialog|message", { ...labels, ...withOptions(text, options), buttons: "Ok" });
}

/** OK/Cancel question; true for OK. */
export async function confirm(text: string, options?: string | MessageOptions): Promise<boolean> {
  const labels = labelled({ okLabel: buttonLabels.ok, cancelLabel: buttonLabels.cancel });
  const pressed = await invoke<Button>("plugin:dialog|message", { ...labels, ...withOptions(text, options), buttons: "OkCancel" });
  return pressed === "Ok";
}

/** Yes/No question; true for Yes. */
export async function ask(text: string, options?: string | MessageOptions): Promise<boolean> {
  const pressed = await invoke<Button>("plugin:dialog|message", { ...withOptions(text, options), buttons: "YesNo" });
  return pressed === "Yes";
}

export function open(options: OpenOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { options });
}

export function save(options: Omit<OpenOptions, "directory" | "multiple"> = {}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { options });
}
