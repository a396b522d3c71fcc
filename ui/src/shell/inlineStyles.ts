// index.html's style sheets, put into the page at build time (see
// vite.config.ts). Build-time code: the interface itself never imports this.

/**
 * The page with each style sheet of the bundle that it links put inline, and
 * the sheets so taken in (bundle paths such as "assets/index-abc.css"). The
 * first frame is drawn only once its sheets have arrived, and an inline
 * script after them waits for them too; as files, each is one more request
 * that the backend's main thread answers while it is still starting up.
 *
 * A sheet stays a link when its text could end the style element early, or
 * when it refers to anything by a relative address, which inline would
 * resolve against the page instead of the sheet. `read` gives a sheet's text
 * by its bundle path.
 */
export function inlineStyleSheets(html: string, read: (file: string) => string): { html: string; inlined: string[] } {
  const inlined: string[] = [];
  const page = html.replace(/<link\b[^>]*>/gi, (link) => {
    if (!/\srel\s*=\s*["']?stylesheet["'\s>]/i.test(link)) return link;
    const file = /\shref\s*=\s*["']\.\/(assets\/[^"']+\.css)["']/i.exec(link)?.[1];
    if (file === undefined) return link;
    const css = read(file);
    const relative = [...css.matchAll(/url\(\s*["']?([^"')\s]*)/gi)].some(([, ref]) => !/^(data:|#)/i.test(ref));
    if (/<\/style/i.test(css) || relative) return link;
    inlined.push(file);
    return `<style>${css}</style>`;
  });
  return { html: page, inlined };
}
