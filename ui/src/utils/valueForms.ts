// The forms of the values a user types into rules and the direct DNS, as the
// core reads them: an IP address or range as Go's netip parses it (dotted
// quads without leading zeros, prefix lengths in range), and domain names.
// The core takes any non-empty text as a domain, but one that is not a name
// never matches, so the editor asks for a name.
import { z } from "zod";

const ipAddress = z.union([z.ipv4(), z.ipv6()]);
const ipRange = z.union([z.ipv4(), z.ipv6(), z.cidrv4(), z.cidrv6()]);

// A label of letters (any script), digits, "_" and inner "-", at most 63 long.
const LABEL = "[\\p{L}\\p{N}_](?:[\\p{L}\\p{N}_-]{0,61}[\\p{L}\\p{N}_])?";
const DOMAIN = new RegExp(`^${LABEL}(?:\\.${LABEL})*$`, "u");
const MAX_DOMAIN = 253;

/** An IP address (v4 or v6), as a DNS server is given. */
export function isIpAddress(text: string): boolean {
  return ipAddress.safeParse(text).success;
}

/** An IP range ("10.0.0.0/8") or a single address, as an ip_cidr rule takes it. */
export function isIpRange(text: string): boolean {
  return ipRange.safeParse(text).success;
}

/** A domain name: dot-separated labels, no blanks, no empty label. */
export function isDomain(text: string): boolean {
  return text.length <= MAX_DOMAIN && DOMAIN.test(text);
}

/** A domain suffix: a domain name, optionally written with its leading dot (".example.com"). */
export function isDomainSuffix(text: string): boolean {
  return isDomain(text.startsWith(".") ? text.slice(1) : text);
}
