import { describe, expect, it } from "vitest";
import { inlineScriptHash, inlineScripts } from "./inlineScripts";

describe("inline scripts and their policy hashes", () => {
  it("hashes a script's exact text as the policy expects it", () => {
    // The worked example of the content-security-policy specification.
    expect(inlineScriptHash("alert('Hello, world.');")).toBe("sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng=");
    // Whitespace is part of the text: a hash of a trimmed copy would not admit it.
    expect(inlineScriptHash(" alert('Hello, world.');")).not.toBe(inlineScriptHash("alert('Hello, world.');"));
  });

  it("finds every inline script of a page and no script loaded by address", () => {
    const page = `<!doctype html><html><head>
      <script type="module" crossorigin src="./assets/index-abc.js"></script>
      <SCRIPT>one()</SCRIPT>
      <script src='./x.js'></script>
      <script type="module">two()
</script >
      <script data-src="no">three()</script>
    </head><body><p>&lt;script&gt;not()&lt;/script&gt;</p></body></html>`;
    expect(inlineScripts(page)).toEqual(["one()", "two()\n", "three()"]);
    expect(inlineScripts("<html><body></body></html>")).toEqual([]);
  });
});
