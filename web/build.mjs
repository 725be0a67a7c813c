// Builds the web player into dist/: index.html, hashed assets under
// dist/assets/, and a gzip and a brotli copy beside each file so the server
// can send them as they are.
//
//   node build.mjs           production build
//   node build.mjs --watch   rebuilds on change (no compressed copies)
import * as esbuild from 'esbuild';
import { mkdir, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { brotliCompress, constants, gzip } from 'node:zlib';

const root = dirname(fileURLToPath(import.meta.url));
const dist = join(root, 'dist');
const watch = process.argv.includes('--watch');
const BUDGET = 120 * 1024; // first load (HTML + JS + CSS), brotli

const gz = promisify(gzip);
const br = promisify(brotliCompress);

const options = {
  entryPoints: [join(root, 'src/main.tsx')],
  bundle: true,
  format: 'esm',
  target: ['es2020', 'chrome90', 'firefox90', 'safari15'],
  minify: !watch,
  sourcemap: watch ? 'inline' : false,
  legalComments: 'none',
  jsx: 'automatic',
  jsxImportSource: 'preact',
  outdir: join(dist, 'assets'),
  entryNames: 'app-[hash]',
  assetNames: '[name]-[hash]',
  publicPath: '/assets',
  loader: { '.svg': 'file' },
  metafile: true,
  logLevel: 'warning',
  define: { 'process.env.NODE_ENV': watch ? '"development"' : '"production"' },
};

async function writeHtml(metafile) {
  const outs = Object.keys(metafile.outputs).map((p) => '/' + relative(dist, join(process.cwd(), p)));
  const find = (re) => {
    const hit = outs.find((p) => re.test(p));
    if (!hit) throw new Error(`build: no output matches ${re}`);
    return hit;
  };
  const js = find(/\/app-[^/]+\.js$/);
  const css = find(/\/app-[^/]+\.css$/);
  const icon = find(/\/icon-[^/]+\.svg$/);
  const template = await readFile(join(root, 'src/index.html'), 'utf8');
  const html = template.replace('%JS%', js).replace('%CSS%', css).replace('%ICON%', icon);
  await writeFile(join(dist, 'index.html'), html);
  return { js, css, icon };
}

async function files(dir) {
  const out = [];
  for (const e of await readdir(dir, { withFileTypes: true })) {
    const p = join(dir, e.name);
    if (e.isDirectory()) out.push(...(await files(p)));
    else out.push(p);
  }
  return out;
}

async function compressAll() {
  const sizes = new Map();
  for (const file of await files(dist)) {
    if (/\.(gz|br)$/.test(file)) continue;
    const data = await readFile(file);
    const [g, b] = await Promise.all([
      gz(data, { level: 9 }),
      br(data, {
        params: {
          [constants.BROTLI_PARAM_QUALITY]: 11,
          [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
        },
      }),
    ]);
    await writeFile(`${file}.gz`, g);
    await writeFile(`${file}.br`, b);
    sizes.set('/' + relative(dist, file), { raw: data.length, gz: g.length, br: b.length });
  }
  return sizes;
}

const kb = (n) => `${(n / 1024).toFixed(1)} KB`.padStart(9);

async function build() {
  await rm(dist, { recursive: true, force: true });
  await mkdir(join(dist, 'assets'), { recursive: true });
  const result = await esbuild.build(options);
  const { js, css } = await writeHtml(result.metafile);
  const sizes = await compressAll();
  console.log(`${'file'.padEnd(40)}${'raw'.padStart(9)}${'gzip'.padStart(9)}${'brotli'.padStart(9)}`);
  for (const [name, s] of [...sizes].sort()) {
    console.log(`${name.padEnd(40)}${kb(s.raw)}${kb(s.gz)}${kb(s.br)}`);
  }
  const first = ['/index.html', js, css].reduce((sum, f) => sum + sizes.get(f).br, 0);
  console.log(`first load (index.html + JS + CSS, brotli): ${kb(first).trim()} of ${kb(BUDGET).trim()}`);
  if (first > BUDGET) {
    console.error('build: the first load is over its budget');
    process.exit(1);
  }
}

if (watch) {
  const ctx = await esbuild.context({
    ...options,
    plugins: [
      {
        name: 'html',
        setup(b) {
          b.onStart(() => mkdir(join(dist, 'assets'), { recursive: true }));
          b.onEnd(async (r) => {
            if (r.metafile) {
              await writeHtml(r.metafile);
              console.log(`rebuilt ${new Date().toLocaleTimeString()}`);
            }
          });
        },
      },
    ],
  });
  await rm(dist, { recursive: true, force: true });
  await ctx.watch();
  console.log('watching src/ for changes');
} else {
  await build();
}
