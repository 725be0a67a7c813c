// A small server for working on the web player without the C++ side's
// static route: serves dist/ as tamberlo will (index.html for unknown paths,
// precompressed copies, the same Content-Security-Policy) and passes /api,
// /rest and /healthz on to a running tamberlo.
//
//   TAMBERLO_BACKEND=http://127.0.0.1:4533 PORT=5173 node scripts/serve.mjs
import { createReadStream } from 'node:fs';
import { stat } from 'node:fs/promises';
import http from 'node:http';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const backend = new URL(process.env.TAMBERLO_BACKEND ?? 'http://127.0.0.1:4533');
const port = Number(process.env.PORT ?? 5173);
const host = process.env.HOST ?? '127.0.0.1';

const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; " +
  "media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'";

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.json': 'application/json',
};

function proxy(req, res) {
  const out = http.request(
    {
      host: backend.hostname,
      port: backend.port || 80,
      method: req.method,
      path: req.url,
      headers: { ...req.headers, host: backend.host },
    },
    (up) => {
      res.writeHead(up.statusCode ?? 502, up.headers);
      up.pipe(res);
    },
  );
  out.on('error', (err) => {
    if (!res.headersSent) res.writeHead(502, { 'Content-Type': 'text/plain' });
    res.end(`backend unreachable: ${err.message}`);
  });
  req.pipe(out);
}

async function file(path) {
  try {
    const s = await stat(path);
    return s.isFile() ? s : null;
  } catch {
    return null;
  }
}

async function serveStatic(req, res) {
  const url = new URL(req.url ?? '/', 'http://x');
  let path = normalize(join(root, decodeURIComponent(url.pathname)));
  if (!path.startsWith(root)) {
    res.writeHead(400).end();
    return;
  }
  let found = await file(path);
  if (!found) {
    // Assets that are missing are 404; any other path is a screen of the app.
    if (url.pathname.startsWith('/assets/')) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    path = join(root, 'index.html');
    found = await file(path);
    if (!found) {
      res.writeHead(500, { 'Content-Type': 'text/plain' }).end('run npm run build first');
      return;
    }
  }
  const headers = {
    'Content-Type': TYPES[extname(path)] ?? 'application/octet-stream',
    'Content-Security-Policy': CSP,
    'X-Content-Type-Options': 'nosniff',
    'Cache-Control': path.includes('/assets/') ? 'public, max-age=31536000, immutable' : 'no-cache',
    Vary: 'Accept-Encoding',
  };
  const accept = String(req.headers['accept-encoding'] ?? '');
  for (const [enc, ext] of [
    ['br', '.br'],
    ['gzip', '.gz'],
  ]) {
    if (accept.includes(enc) && (await file(path + ext))) {
      headers['Content-Encoding'] = enc;
      path += ext;
      break;
    }
  }
  res.writeHead(200, headers);
  if (req.method === 'HEAD') res.end();
  else createReadStream(path).pipe(res);
}

http
  .createServer((req, res) => {
    const p = req.url ?? '/';
    if (p.startsWith('/api/') || p.startsWith('/rest/') || p === '/healthz') proxy(req, res);
    else serveStatic(req, res).catch(() => res.writeHead(500).end());
  })
  .listen(port, host, () => {
    console.log(`web player on http://${host}:${port}/, API from ${backend.origin}`);
  });
