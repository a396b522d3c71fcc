// Text colours are read against the surfaces they stand on, in both themes:
// every token that the style sheet or a component uses as a text colour must
// reach 4.5:1 (WCAG AA for body text) on each of them.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

type Theme = "light" | "dark";
interface Rgb {
  r: number;
  g: number;
  b: number;
}
type Tokens = Map<string, string>;

/** The custom properties of the sheet's :root rule, by name. */
function parseTokens(css: string): Tokens {
  const root = /:root\s*\{([^}]*)\}/.exec(css)?.[1] ?? "";
  const found: Tokens = new Map();
  for (const m of root.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) found.set(m[1], m[2].trim());
  return found;
}

/** One theme's side of light-dark(a, b); anything else is the same in both. */
function themed(value: string, theme: Theme): string {
  const m = /^light-dark\((.*)\)$/.exec(value);
  if (!m) return value;
  let depth = 0;
  for (let i = 0; i < m[1].length; i++) {
    const c = m[1][i];
    if (c === "(") depth++;
    else if (c === ")") depth--;
    else if (c === "," && depth === 0) return (theme === "light" ? m[1].slice(0, i) : m[1].slice(i + 1)).trim();
  }
  throw new Error(`light-dark() without two values: ${value}`);
}

/** The token's colour in a theme, composited over a background when translucent (alpha scales it further). */
function tokenColour(all: Tokens, name: string, theme: Theme, over: Rgb = { r: 255, g: 255, b: 255 }, alpha = 1): Rgb {
  const value = themed(all.get(name) ?? "", theme);
  let rgba: [number, number, number, number] | undefined;
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(value);
  if (hex) {
    const digits = hex[1].length === 3 ? [...hex[1]].map((d) => d + d).join("") : hex[1];
    rgba = [0, 2, 4].map((i) => parseInt(digits.slice(i, i + 2), 16)).concat(1) as [number, number, number, number];
  }
  const fn = /^rgba?\(\s*([\d.]+)\s*,\s*([\d.]+)\s*,\s*([\d.]+)\s*(?:,\s*([\d.]+)\s*)?\)$/.exec(value);
  if (fn) rgba = [Number(fn[1]), Number(fn[2]), Number(fn[3]), fn[4] === undefined ? 1 : Number(fn[4])];
  if (!rgba) throw new Error(`${name} is not a plain colour: ${value}`);
  const a = rgba[3] * alpha;
  return { r: rgba[0] * a + over.r * (1 - a), g: rgba[1] * a + over.g * (1 - a), b: rgba[2] * a + over.b * (1 - a) };
}

function luminance({ r, g, b }: Rgb): number {
  const lin = (c: number) => (c / 255 <= 0.04045 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function contrastRatio(a: Rgb, b: Rgb): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const SRC = join(import.meta.dirname, "..");
const sheet = readFileSync(join(import.meta.dirname, "style.css"), "utf8");
const tokens = parseTokens(sheet);

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.(tsx?|css)$/.test(name) && !/\.test\./.test(name) ? [path] : [];
  });
}

/** Tokens used as a text colour: `color: var(--varnox-x)` in CSS or a style object, Tailwind's text-[var(--varnox-x)]. */
function textTokens(): string[] {
  const used = new Set<string>();
  for (const file of sources(SRC)) {
    const text = readFileSync(file, "utf8");
    for (const m of text.matchAll(/(?<![-\w])color:\s*["']?var\((--varnox-[a-z-]+)\)/g)) used.add(m[1]);
    for (const m of text.matchAll(/\btext-\[var\((--varnox-[a-z-]+)\)\]/g)) used.add(m[1]);
  }
  return [...used].sort();
}

// The surfaces text stands on: the page, cards and sheets, the translucent
// toolbar and menu over a card, and an action's 12 % tint (rule badges,
// chips, the selected option) over a card.
function surfaces(theme: Theme, text: string) {
  const card = tokenColour(tokens, "--varnox-card", theme);
  return {
    page: tokenColour(tokens, "--varnox-bg", theme),
    card,
    toolbar: tokenColour(tokens, "--varnox-toolbar-bg", theme, card),
    menu: tokenColour(tokens, "--varnox-menu-bg", theme, card),
    tint: tokenColour(tokens, text, theme, card, 0.12),
  };
}

describe("text contrast", () => {
  const used = textTokens();

  it("finds the text tokens", () => {
    expect(used).toEqual(expect.arrayContaining(["--varnox-label", "--varnox-label-secondary", "--varnox-label-tertiary", "--varnox-blue", "--varnox-red"]));
  });

  it.each(["light", "dark"] as const)("every text token reaches 4.5:1 on every surface (%s)", (theme) => {
    const below: string[] = [];
    for (const name of used) {
      for (const [surface, background] of Object.entries(surfaces(theme, name))) {
        const ratio = contrastRatio(tokenColour(tokens, name, theme, background), background);
        if (ratio < 4.5) below.push(`${name} on ${surface}: ${ratio.toFixed(2)}`);
      }
    }
    expect(below).toEqual([]);
  });

  it.each(["light", "dark"] as const)("white text on the solid grounds reaches 4.5:1 (%s)", (theme) => {
    const white = { r: 255, g: 255, b: 255 };
    for (const name of ["--varnox-blue-solid", "--varnox-green-solid", "--varnox-fixed-red"]) {
      expect(contrastRatio(white, tokenColour(tokens, name, theme)), name).toBeGreaterThanOrEqual(4.5);
    }
  });

  it.each([
    ["#000", "#fff", 21],
    ["#777", "#fff", 4.48],
    ["rgba(60, 60, 67, 0.3)", "#f7f7f7", 1.72],
  ])("measures %s on %s as %d:1", (fg, bg, expected) => {
    const parsed = parseTokens(`:root { --f: ${fg}; --b: ${bg}; }`);
    const background = tokenColour(parsed, "--b", "light");
    expect(contrastRatio(tokenColour(parsed, "--f", "light", background), background)).toBeCloseTo(expected, 1);
  });

  it("refuses a text token that is not a colour", () => {
    expect(() => tokenColour(parseTokens(":root { --x: 0 1px 2px red; }"), "--x", "light")).toThrow(/--x/);
  });
});
