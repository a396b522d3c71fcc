// The "data" of a deep link: a subscription address in standard base64.
//
// The backend decodes the link's query as a form, so an unescaped "+" of the
// base64 text arrives here as a blank. A blank can therefore only have been a
// "+"; every other ASCII white space is layout and is skipped. Padding may be
// missing. The URL-safe alphabet is not accepted.
const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const VALUE = new Map([...ALPHABET].map((c, i) => [c, i]));
const LAYOUT = new Set(["\t", "\n", "\f", "\r"]);

/** Decodes the base64 text; each decoded byte becomes one character. Throws on malformed text. */
export function decodeDeepLinkData(data: string): string {
  let digits = "";
  for (const c of data) {
    if (c === " ") digits += "+";
    else if (!LAYOUT.has(c)) digits += c;
  }
  const padding = /=*$/.exec(digits)![0].length;
  if (padding > 2) throw new Error("invalid base64: too much padding");
  const body = digits.slice(0, digits.length - padding);
  if (padding > 0 && digits.length % 4 !== 0) throw new Error("invalid base64: misplaced padding");
  if (body.length % 4 === 1) throw new Error("invalid base64: truncated");
  let bits = 0;
  let count = 0;
  let text = "";
  for (const c of body) {
    const value = VALUE.get(c);
    if (value === undefined) throw new Error(`invalid base64 character ${JSON.stringify(c)}`);
    bits = (bits << 6) | value;
    count += 6;
    if (count >= 8) {
      count -= 8;
      text += String.fromCharCode((bits >> count) & 0xff);
    }
  }
  return text;
}
