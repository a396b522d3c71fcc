// Filtering and highlighting of log messages. The filter text is literal and
// compared without regard to letter case. Matching goes through an escaped
// regular expression with the "iu" flags on the original text, so the parts
// keep their own letter case and their positions never come from a lowered
// copy (lowering "İ" gives two code units and would shift every later match).

const SYNTAX = /[\\^$.*+?()[\]{}|/]/g;

/** The text with every regular-expression syntax character escaped (valid with the "u" flag). */
export function escapeRegExp(text: string): string {
  return text.replace(SYNTAX, "\\$&");
}

/** A test for messages that contain the filter text; null for an empty filter (everything matches). */
export function filterMatcher(filter: string): RegExp | null {
  return filter === "" ? null : new RegExp(escapeRegExp(filter), "iu");
}

export interface TextPart {
  text: string;
  match: boolean;
}

/** The message cut into plain parts and occurrences of the filter text. */
export function highlightParts(message: string, filter: string): TextPart[] {
  if (filter === "") return [{ text: message, match: false }];
  // A capturing group makes split keep the occurrences, at the odd positions.
  const pieces = message.split(new RegExp(`(${escapeRegExp(filter)})`, "iu"));
  const parts: TextPart[] = [];
  pieces.forEach((text, index) => {
    if (text !== "") parts.push({ text, match: index % 2 === 1 });
  });
  return parts;
}
