// Pure rules of subscription replies: the traffic header, the name, the
// address as logs may show it.

export interface Userinfo {
  upload: string;
  download: string;
  total: string;
  expire: string;
}

export interface UserinfoNumbers {
  used: number;
  total: number;
  expireMs: number;
}

const DEFAULT_USERINFO: Userinfo = { upload: "1", download: "1", total: "1", expire: "1" };

/** The four values of "upload=…; download=…; total=…; expire=…", each "1" when missing. */
export function parseUserinfoHeader(header: string): Userinfo {
  try {
    const found: Record<string, string> = {};
    for (const part of header.split("; ")) {
      const [key, value] = part.split("=");
      const k = key?.trim();
      const v = value?.trim();
      if (k && v) found[k] = v;
    }
    return {
      upload: found.upload ?? "1",
      download: found.download ?? "1",
      total: found.total ?? "1",
      expire: found.expire ?? "1",
    };
  } catch (error) {
    console.error("Error parsing subscription userinfo:", error);
    return { ...DEFAULT_USERINFO };
  }
}

/** The decimal integer the text starts with; 0 when it starts with none. */
export function leadingInteger(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) ? n : 0;
}

export function userinfoNumbers(header: string): UserinfoNumbers {
  const info = parseUserinfoHeader(header);
  return {
    used: leadingInteger(info.upload) + leadingInteger(info.download),
    total: leadingInteger(info.total),
    expireMs: leadingInteger(info.expire) * 1000,
  };
}

/**
 * Whether the provider sent a usage total. Without one the stored total is
 * the header's default of one byte, which no provider sends as a quota:
 * the row then shows no usage rather than "2B / 1B", exhausted.
 */
export function usageSent(row: { total_traffic: unknown }): boolean {
  return Number(row.total_traffic) !== 1;
}

/**
 * Whether the provider sent an expiry. Without one (or with "expire=0",
 * which providers send for "never") the stored expiry lies in the first
 * second of 1970, which no subscription expires at.
 */
export function expirySent(row: { expire_time: unknown }): boolean {
  return Number(row.expire_time) > 1000;
}

export const DEFAULT_NAME_MARKER = "默认配置";
export const FALLBACK_NAME = "配置";

const FILENAME = /filename[^;=\n]*=((['"]).*?\2|[^;\n]*)/;

/**
 * The name to store: the given one, or (when absent, empty or the default
 * marker) the file name of "content-disposition", percent-decoded. A bad
 * percent sequence throws, failing the import as a whole.
 */
export function subscriptionName(given: string | undefined | null, contentDisposition: string): string {
  if (given !== undefined && given !== null && given !== "" && given !== DEFAULT_NAME_MARKER) return given;
  const match = FILENAME.exec(contentDisposition);
  if (!match) return FALLBACK_NAME;
  const name = decodeURIComponent(match[1].replace(/['"]/g, ""));
  return name === "" ? FALLBACK_NAME : name;
}

/**
 * A subscription address as logs may show it. Its user information, path and
 * query carry the subscriber's token, so only the scheme, the host and the
 * lengths appear: "https://h.test:8443 (path 14 bytes, query 20 bytes)".
 */
export function maskUrl(address: string): string {
  const bytes = (text: string) => new TextEncoder().encode(text).length;
  if (address.startsWith("file://")) return `file:// (path ${bytes(address.slice(7))} bytes)`;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return `(unparsable address, ${bytes(address)} bytes)`;
  }
  const parts = [`path ${bytes(url.pathname)} bytes`];
  if (url.search) parts.push(`query ${bytes(url.search.slice(1))} bytes`);
  if (url.username || url.password) parts.push(`user information ${bytes(url.username) + bytes(url.password)} bytes`);
  return `${url.protocol}//${url.host} (${parts.join(", ")})`;
}

/** A new row identifier: a version-4 UUID without its dashes. */
export function newIdentifier(): string {
  return crypto.randomUUID().replace(/-/g, "").toLowerCase();
}

/**
 * Why an import failed, told beneath the failure's text in a few words:
 * the key of that text and its parameters.
 */
export type ImportCause =
  | { key: "import_cause_http"; status: number }
  | {
      key:
        | "import_cause_not_config"
        | "import_cause_too_large"
        | "import_cause_body_timeout"
        | "import_cause_cut_short"
        | "import_cause_no_space"
        | "import_cause_timeout"
        | "import_cause_connect";
    }
  | { key: "import_cause_other"; error: string };

const NO_SPACE = /disk is full|no space left|ENOSPC|SQLITE_FULL|quota exceeded/i;
const OTHER_CAUSE_CHARS = 160;

/**
 * The cause of a failed download or write, from its error text: a full disk,
 * or the backend's first failure reason (a time-out or a connection error);
 * any other error is shown as it is, cut short.
 */
export function causeOfError(text: string): ImportCause {
  if (NO_SPACE.test(text)) return { key: "import_cause_no_space" };
  const timeout = text.search(/TIMEOUT|timed out/i);
  const connect = text.search(/CONNECT_ERROR|connection refused|could not resolve|could not connect/i);
  if (timeout >= 0 && (connect < 0 || timeout < connect)) return { key: "import_cause_timeout" };
  if (connect >= 0) return { key: "import_cause_connect" };
  const error = text.length > OTHER_CAUSE_CHARS ? `${text.slice(0, OTHER_CAUSE_CHARS - 1)}…` : text;
  return { key: "import_cause_other", error };
}
