// The interface's first load: the scripts, module preloads and style sheets
// (linked or inline) that index.html loads eagerly, with every module they import statically,
// raw and gzip-compressed (level 9). The page's own first frame needs only
// those; the entry then starts the interface at once by importing its start
// module ("start-*.js"), which with its static imports is also counted as
// first load (shown apart). Other modules fetched on first use (dynamic
// import) are listed apart.
//   node bench/interface/first_load_size.mjs [ui/dist]
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const dist = path.resolve(process.argv[2] ?? 'ui/dist');
const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');

const eager = new Set();
const frameOnly = new Set();
const add = (ref, from) => {
  if (/^[a-z]+:/i.test(ref) || ref.startsWith('//')) return; // nothing is loaded from outside
  const file = path.resolve(from, ref.replace(/^\//, './'));
  if (eager.has(file)) return;
  eager.add(file);
  if (file.endsWith('.js')) {
    const code = fs.readFileSync(file, 'utf8');
    // Static imports only: `import"./a.js"`, `import{x}from"./a.js"`, `export*from"./a.js"`.
    for (const m of code.matchAll(/(?:import|export)(?:[^"'();]*?from)?\s*["'](\.{1,2}\/[^"']+)["']/g))
      add(m[1], path.dirname(file));
  }
};
for (const m of html.matchAll(/<script[^>]*\ssrc="([^"]+)"/g)) add(m[1], dist);
for (const m of html.matchAll(/<link[^>]*\srel="(?:stylesheet|modulepreload)"[^>]*\shref="([^"]+)"/g)) add(m[1], dist);
for (const file of eager) frameOnly.add(file);
// The interface's start, imported by the entry as soon as the frame is drawn.
for (const file of [...eager].filter((f) => f.endsWith('.js'))) {
  const code = fs.readFileSync(file, 'utf8');
  for (const m of code.matchAll(/import\(\s*[`"'](\.{1,2}\/(?:[^`"']*\/)?start-[^`"'/]+\.js)[`"']\s*\)/g)) add(m[1], path.dirname(file));
}

const sizes = { js: { raw: 0, gzip: 0 }, css: { raw: 0, gzip: 0 } };
// Style sheets put into the page itself by the build are first load too.
const inlineCss = [...html.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1]).join('');
const frameJs = { raw: 0, gzip: 0 };
const rows = [];
for (const file of [...eager].sort()) {
  const kind = file.endsWith('.css') ? 'css' : file.endsWith('.js') ? 'js' : null;
  if (!kind) continue;
  const bytes = fs.readFileSync(file);
  const gzip = zlib.gzipSync(bytes, { level: 9 }).length;
  sizes[kind].raw += bytes.length;
  sizes[kind].gzip += gzip;
  if (kind === 'js' && frameOnly.has(file)) {
    frameJs.raw += bytes.length;
    frameJs.gzip += gzip;
  }
  rows.push(`  ${path.relative(dist, file)}: ${bytes.length} B, gzip ${gzip} B`);
}
if (inlineCss) {
  const bytes = Buffer.from(inlineCss);
  const gzip = zlib.gzipSync(bytes, { level: 9 }).length;
  sizes.css.raw += bytes.length;
  sizes.css.gzip += gzip;
  rows.push(`  index.html, inline style: ${bytes.length} B, gzip ${gzip} B`);
}
const assets = path.join(dist, 'assets');
const lazy = fs.existsSync(assets)
  ? fs.readdirSync(assets).filter((f) => /\.(js|css)$/.test(f) && !eager.has(path.join(assets, f)))
  : [];
const kib = (n) => (n / 1024).toFixed(1);
console.log('first load (eager):');
for (const row of rows) console.log(row);
console.log(`first-load JS: ${kib(sizes.js.raw)} KiB, gzip ${kib(sizes.js.gzip)} KiB`);
console.log(`  of which before the first frame: ${kib(frameJs.raw)} KiB, gzip ${kib(frameJs.gzip)} KiB`);
console.log(`first-load CSS: ${kib(sizes.css.raw)} KiB, gzip ${kib(sizes.css.gzip)} KiB`);
console.log(`other assets (loaded on first use, or other pages'): ${lazy.length ? lazy.join(', ') : 'none'}`);
