// The sing-box core this interface is built for, and the version of the
// configuration templates that core reads. The template version is part of
// every template store key and default address, so a core update that changes
// it starts over with empty caches and default sources.

export const coreVersion = "v1.14.1";

const VERSION = /^v?(\d+)\.(\d+)\.(\d+)(?:-[0-9A-Za-z]+(?:[.-][0-9A-Za-z]+)*)?$/;

/** The template version for a core version ("v1.14.1" -> "1.14"); the pre-release part plays no role. */
export function templateVersionFor(version: string): string {
  const match = VERSION.exec(version);
  if (!match) throw new Error(`invalid sing-box version "${version}"`);
  const [major, minor, patch] = [Number(match[1]), Number(match[2]), Number(match[3])];
  if (major === 1 && minor === 14) return "1.14";
  if (major === 1 && minor === 13) return patch >= 8 ? "1.13.8" : "1.13";
  if (major === 1 && minor === 12) return "1.12";
  throw new Error(`unsupported sing-box version ${version} — add a template mapping in src/utils/sing-box-version`);
}

export const templateVersion = templateVersionFor(coreVersion);

/** The core version as the User-Agent carries it: without its "v". */
export const coreVersionNumber = coreVersion.replace(/^v/, "");
