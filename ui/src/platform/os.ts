// Facts about the operating system.
//
// Commands (no arguments):
//   plugin:os|platform      -> "linux"
//   plugin:os|os_type       -> "linux"
//   plugin:os|family        -> "unix"
//   plugin:os|arch          -> "x86_64"
//   plugin:os|version       -> string (kernel release)
//   plugin:os|exe_extension -> ""
//   plugin:os|locale        -> string | null (BCP-47 tag such as "zh-CN", from the environment)
import { invoke } from "./core";

export const platform = () => invoke<string>("plugin:os|platform");
export const type = () => invoke<string>("plugin:os|os_type");
export const family = () => invoke<string>("plugin:os|family");
export const arch = () => invoke<string>("plugin:os|arch");
export const version = () => invoke<string>("plugin:os|version");
export const exeExtension = () => invoke<string>("plugin:os|exe_extension");
export const locale = () => invoke<string | null>("plugin:os|locale");
