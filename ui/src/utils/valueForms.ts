// The forms of the values a user types into rules and the direct DNS, as the
// core reads them: an IP address or range as Go's netip parses it (dotted
// quads without leading zeros, prefix lengths in range), and domain names.
// The core takes any non-empty text as a domain, but one that is not a name
// never matches, so the editor asks for a name.
import { z } from "zod";

const ipAddress = z.union([z.ipv4(), z.ipv6()]);

// A label of letters (any script), digits, "_" and inner "-", at most 63 long.
const LABEL = "[\\p{L}\\p{N}_](?:[\\p{L}\\p{N}_-]{0,61}[\\p{L}\\p{N}_])?";
const DOMAIN = new RegExp(`^${LABEL}(?:\\.${LABEL})*$`, "u");
const MAX_DOMAIN = 253;

/** An IP address (v4 or v6), as a DNS server is given. */
export function isIpAddress(text: string): boolean {
  return ipAddress.safeParse(text).success;
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;

/**
 * An IP range ("10.0.0.0/8") or a single address, as an ip_cidr rule takes
 * it: IPv4 or IPv6 (with an optional zone, "fe80::1%eth0"), with an optional
 * prefix length in range and without leading zeros. The real-core check
 * table holds this to what the core accepts.
 */
export function isIpRange(text: string): boolean {
  const slash = text.indexOf("/");
  const address = slash < 0 ? text : text.slice(0, slash);
  const bits = slash < 0 ? undefined : text.slice(slash + 1);
  const zone = address.indexOf("%");
  const bare = zone < 0 ? address : address.slice(0, zone);
  let max: number;
  if (zone < 0 && IPV4.test(address)) max = 32;
  else if (bare.includes(":") && !/[^0-9a-fA-F:.]/.test(bare) && zone !== address.length - 1 && isIpv6(bare)) max = 128;
  else return false;
  return bits === undefined || (/^(0|[1-9]\d{0,2})$/.test(bits) && Number(bits) <= max);
}

function isIpv6(address: string): boolean {
  try {
    return new URL(`http://[${address}]/`).hostname !== "";
  } catch {
    return false;
  }
}

/** A domain name: dot-separated labels, no blanks, no empty label. */
export function isDomain(text: string): boolean {
  return text.length <= MAX_DOMAIN && DOMAIN.test(text);
}

/** A domain suffix: a domain name, optionally written with its leading dot (".example.com"). */
export function isDomainSuffix(text: string): boolean {
  return isDomain(text.startsWith(".") ? text.slice(1) : text);
}
