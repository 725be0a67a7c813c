// Lighthouse scores of the home and album pages, and what the page costs
// on loopback: first contentful paint and the time from an album's data to
// its last track row. Reads TAMBERLO_URL, TAMBERLO_USER, TAMBERLO_PASSWORD,
// ALBUM_ID (an album of 100 tracks) and CHROMIUM.
import lighthouse from 'lighthouse';
import puppeteer from 'puppeteer-core';

const base = process.env.TAMBERLO_URL;
const albumId = process.env.ALBUM_ID;

async function sessionCookie() {
  const res = await fetch(`${base}/api/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: process.env.TAMBERLO_USER, password: process.env.TAMBERLO_PASSWORD }),
  });
  if (!res.ok) throw new Error(`login: ${res.status}`);
  const value = /tamberlo_session=([^;]+)/.exec(res.headers.get('set-cookie') ?? '')?.[1];
  if (!value) throw new Error('login: no session cookie');
  return { name: 'tamberlo_session', value, url: base };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--headless=new'],
});
try {
  const cookie = await sessionCookie();
  const page = await browser.newPage();
  await page.setCookie(cookie);

  // First contentful paint of the home page, fresh each time (no cache).
  const paints = [];
  for (let i = 0; i < 5; i++) {
    const ctx = await browser.createBrowserContext();
    const p = await ctx.newPage();
    await p.setCookie(cookie);
    await p.goto(`${base}/`, { waitUntil: 'networkidle0' });
    paints.push(await p.evaluate(() => performance.getEntriesByName('first-contentful-paint')[0]?.startTime ?? NaN));
    await ctx.close();
  }

  // An album of 100 tracks: from its data's arrival to its 100th row.
  const opens = [];
  for (let i = 0; i < 5; i++) {
    const p = await browser.newPage();
    await p.setCookie(cookie);
    await p.evaluateOnNewDocument(() => {
      new MutationObserver((_, obs) => {
        if (document.querySelectorAll('li.track').length >= 100) {
          window.__rowsAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    await p.goto(`${base}/albums/${albumId}`, { waitUntil: 'networkidle0' });
    await p.waitForFunction(() => window.__rowsAt !== undefined, { timeout: 10000 });
    opens.push(await p.evaluate((id) => {
      const data = performance.getEntriesByType('resource').find((e) => e.name.endsWith(`/api/albums/${id}`));
      return window.__rowsAt - data.responseEnd;
    }, albumId));
    await p.close();
  }

  const scores = {};
  for (const [name, path] of [['home', '/'], ['album', `/albums/${albumId}`]]) {
    const result = await lighthouse(`${base}${path}`, {
      output: 'json',
      logLevel: 'error',
      onlyCategories: ['performance', 'accessibility', 'best-practices'],
      disableStorageReset: true, // keeps the session cookie
    }, undefined, page);
    const c = result.lhr.categories;
    scores[name] = {
      performance: Math.round(c.performance.score * 100),
      accessibility: Math.round(c.accessibility.score * 100),
      bestPractices: Math.round(c['best-practices'].score * 100),
      fcpSimulated: Math.round(result.lhr.audits['first-contentful-paint'].numericValue),
    };
  }

  for (const [name, s] of Object.entries(scores))
    console.log(`lighthouse ${name} (mobile, simulated throttling): performance ${s.performance}, ` +
      `accessibility ${s.accessibility}, best practices ${s.bestPractices}; FCP ${s.fcpSimulated} ms simulated (aim >= 95 each)`);
  console.log(`first contentful paint on loopback: median ${median(paints).toFixed(0)} ms of 5 (${paints.map((x) => x.toFixed(0)).join(', ')}) (aim <= 500 ms)`);
  console.log(`100-track album: data to last row median ${median(opens).toFixed(1)} ms of 5 (${opens.map((x) => x.toFixed(1)).join(', ')}) (aim <= 100 ms)`);
} finally {
  await browser.close();
}
