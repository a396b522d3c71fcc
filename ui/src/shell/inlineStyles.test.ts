import { describe, expect, it } from "vitest";
import { inlineStyleSheets } from "./inlineStyles";

const sheets: Record<string, string> = {
  "assets/index-a.css": ".a{color:red}.b{background:url(\"data:image/svg+xml,%3Csvg%3E\")}",
  "assets/font-b.css": "@font-face{src:url(./font.woff2)}",
  "assets/ends-c.css": ".c::after{content:\"</style><script>x()</script>\"}",
  "assets/frag-d.css": ".d{fill:url(#grad)}",
};
const read = (file: string) => {
  const text = sheets[file];
  if (text === undefined) throw new Error(`no ${file}`);
  return text;
};

describe("style sheets put into the page", () => {
  it.each([
    ["a sheet of the bundle", '<link rel="stylesheet" crossorigin href="./assets/index-a.css">', `<style>${sheets["assets/index-a.css"]}</style>`, ["assets/index-a.css"]],
    ["a fragment reference", "<LINK href='./assets/frag-d.css' rel=stylesheet>", `<style>${sheets["assets/frag-d.css"]}</style>`, ["assets/frag-d.css"]],
    ["a relative address, which would resolve against the page", '<link rel="stylesheet" href="./assets/font-b.css">', '<link rel="stylesheet" href="./assets/font-b.css">', []],
    ["text that would end the element early", '<link rel="stylesheet" href="./assets/ends-c.css">', '<link rel="stylesheet" href="./assets/ends-c.css">', []],
    ["a module preload", '<link rel="modulepreload" href="./assets/index-a.css">', '<link rel="modulepreload" href="./assets/index-a.css">', []],
    ["a sheet outside the bundle's assets", '<link rel="stylesheet" href="/other.css">', '<link rel="stylesheet" href="/other.css">', []],
  ])("%s", (_, link, expected, inlined) => {
    const result = inlineStyleSheets(`<head><title>t</title>${link}<script>f()</script></head>`, read);
    expect(result.html).toBe(`<head><title>t</title>${expected}<script>f()</script></head>`);
    expect(result.inlined).toEqual(inlined);
  });
});
