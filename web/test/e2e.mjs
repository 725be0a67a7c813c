// Browser end-to-end test of the web player against a running tamberlo.
//
//   TAMBERLO_URL=http://127.0.0.1:4533 TAMBERLO_USER=admin TAMBERLO_PASSWORD=... npm run e2e
//
// The user must be an administrator; the library needs at least one artist
// with an album of real, playable audio (two or more tracks make the "Next"
// step meaningful). Optional: CHROMIUM (default /usr/bin/chromium),
// TAMBERLO_SCREENSHOTS (default test/screenshots), E2E_TIMEOUT_MS (per wait,
// default 20000). Controls are found by their accessible names, as a screen
// reader user would. What the test creates (a user, a playlist, a favourite)
// is removed again at the end.
import { mkdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = dirname(fileURLToPath(import.meta.url));
const BASE = (process.env.TAMBERLO_URL ?? 'http://127.0.0.1:4533').replace(/\/+$/, '');
const USER = process.env.TAMBERLO_USER ?? '';
const PASSWORD = process.env.TAMBERLO_PASSWORD ?? '';
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const SHOTS = process.env.TAMBERLO_SCREENSHOTS ?? join(here, 'screenshots');
const TIMEOUT = Number(process.env.E2E_TIMEOUT_MS ?? 20000);
const STAMP = Date.now().toString(36);

let passed = 0;
let current = 'start';
const cleanup = [];

function log(msg) {
  console.log(`e2e: ${msg}`);
}

async function step(name, fn) {
  current = name;
  const t0 = Date.now();
  await fn();
  passed++;
  log(`ok ${passed} - ${name} (${Date.now() - t0} ms)`);
}

function check(cond, message) {
  if (!cond) throw new Error(message);
}

// ---- the API, from here, for choosing test data and cleaning up ----

let token = '';

async function apiCall(method, path, body) {
  const res = await fetch(BASE + path, {
    method,
    headers: {
      Authorization: `Bearer ${token}`,
      'Content-Type': 'application/json',
      'X-Requested-With': 'tamberlo',
    },
    body: method === 'GET' ? undefined : JSON.stringify(body ?? {}),
  });
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
  return res.status === 204 ? undefined : res.json();
}

async function apiLogin() {
  let res;
  try {
    res = await fetch(`${BASE}/api/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'tamberlo' },
      body: JSON.stringify({ username: USER, password: PASSWORD }),
    });
  } catch (err) {
    throw new Error(`tamberlo is not reachable at ${BASE}: ${err.cause?.message ?? err.message}`);
  }
  if (!res.ok) throw new Error(`cannot sign in as ${USER}: ${res.status} ${await res.text()}`);
  const body = await res.json();
  check(body.user.is_admin, `${USER} is not an administrator`);
  token = body.token;
}

// An album of two or more tracks (else any with tracks) and its artist.
async function chooseMusic() {
  const { items } = await apiCall('GET', '/api/albums?list=by_name&limit=200');
  check(items.length > 0, 'the library has no albums');
  const ordered = [...items.filter((a) => a.track_count >= 2), ...items];
  for (const candidate of ordered.slice(0, 20)) {
    const album = await apiCall('GET', `/api/albums/${candidate.id}`);
    if (!album.tracks.length) continue;
    const artist = await apiCall('GET', `/api/artists/${album.artist_id}`);
    if (artist.albums.some((a) => a.id === album.id)) return { artist, album };
  }
  throw new Error('found no album with tracks listed on its artist\'s page');
}

// The letter the Artists index files an artist under, from the server's
// headings (its collation's letters: "Ólöf" is an O), and the artist's row.
async function letterOf(artistID) {
  const { letters } = await apiCall('GET', '/api/artists/index');
  let row = -1;
  for (let offset = 0; row < 0; offset += 200) {
    const { items, total } = await apiCall('GET', `/api/artists?limit=200&offset=${offset}`);
    const at = items.findIndex((a) => a.id === artistID);
    if (at >= 0) row = offset + at;
    else if (offset + items.length >= total || !items.length) break;
  }
  const heading = letters.filter((l) => l.offset <= row).pop();
  return { row, letter: row < 0 || !heading ? '#' : heading.letter, first: heading?.offset };
}

const letterButton = (letter) =>
  letter === '#' ? 'Artists starting with other characters' : `Artists starting with ${letter}`;

// ---- the browser ----

const q = (s) => s.replace(/\\/g, '\\\\').replace(/"/g, '\\"');
const aria = (name, role) =>
  role ? `::-p-aria([name="${q(name)}"][role="${role}"])` : `::-p-aria(${name})`;

async function main() {
  check(USER && PASSWORD, 'set TAMBERLO_USER and TAMBERLO_PASSWORD (an administrator)');
  await mkdir(SHOTS, { recursive: true });
  await apiLogin();
  // Playing here replaces the user's saved queue: it is put back at the end.
  const saved = await apiCall('GET', '/api/me/queue');
  cleanup.push(() =>
    apiCall('PUT', '/api/me/queue', {
      track_ids: saved.tracks.map((t) => t.id),
      current_index: saved.current_index,
      position_ms: saved.position_ms,
    }),
  );
  const { artist, album } = await chooseMusic();
  const [first, second] = album.tracks;
  log(`using “${album.title}” by ${artist.name} (${album.tracks.length} tracks) at ${BASE}`);

  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--headless=new',
      '--autoplay-policy=no-user-gesture-required',
      '--disable-dev-shm-usage',
    ],
    defaultViewport: { width: 1366, height: 900 },
  });
  const problems = [];
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(TIMEOUT);
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('console', (msg) => {
      const text = msg.text();
      if (/Content Security Policy|Refused to (load|execute|apply|connect)/i.test(text))
        problems.push(`CSP: ${text}`);
    });
    // Pictures are asked for only where the API says there is one: a link
    // that fails would be a broken image.
    const pictures = new Set();
    page.on('response', (res) => {
      const { pathname } = new URL(res.url());
      if (!/^\/api\/(albums|tracks)\/[^/]+\/cover$|^\/api\/artists\/[^/]+\/image$/.test(pathname))
        return;
      pictures.add(pathname);
      if (res.status() >= 400) problems.push(`picture ${pathname} answered ${res.status()}`);
    });

    const find = (name, role = 'button') => page.waitForSelector(aria(name, role), { visible: true });
    const click = async (name, role = 'button') => (await find(name, role)).click();
    const fill = async (name, value, role = 'textbox') => {
      const el = await find(name, role);
      await el.click({ count: 3 });
      await el.evaluate((e) => {
        e.value = '';
      });
      await el.type(value);
    };
    const heading = (text) =>
      page.waitForFunction(
        (t) => [...document.querySelectorAll('h1')].some((h) => h.textContent.trim() === t),
        {},
        text,
      );
    const shot = (name) => page.screenshot({ path: join(SHOTS, `${name}.png`) });
    const audio = () =>
      page.evaluate(() => {
        const a = document.querySelector('audio[data-active]');
        return a
          ? { t: a.currentTime, paused: a.paused, src: a.currentSrc, duration: a.duration }
          : null;
      });
    const advancing = async (what) => {
      const start = await audio();
      check(start, 'no audio element');
      const deadline = Date.now() + TIMEOUT;
      for (;;) {
        const now = await audio();
        if (now && !now.paused && now.t > start.t + 0.75) return now;
        if (Date.now() > deadline)
          throw new Error(`${what}: currentTime stayed at ${now?.t} (paused: ${now?.paused})`);
        await new Promise((r) => setTimeout(r, 250));
      }
    };
    const nowPlaying = () => page.$eval('.now-title', (e) => e.textContent.trim()).catch(() => '');

    await step('sign in', async () => {
      await page.goto(`${BASE}/`, { waitUntil: 'domcontentloaded' });
      await fill('Username', USER);
      await fill('Password', PASSWORD);
      await click('Sign in');
      await find('Sign out');
      await heading('Home');
    });

    await step('home shows album lists', async () => {
      await page.waitForSelector(aria('Recently added', 'list'));
      await new Promise((r) => setTimeout(r, 500)); // covers settle
      await shot('home');
    });

    await step('albums without a cover show the placeholder', async () => {
      const { items } = await apiCall('GET', '/api/albums?list=recently_added&limit=12');
      const list = await page.waitForSelector(aria('Recently added', 'list'));
      const tiles = await list.$$eval(':scope > li', (cards) =>
        cards.map((c) => ({
          picture: !!c.querySelector('img.cover'),
          placeholder: !!c.querySelector('.cover.placeholder'),
        })),
      );
      check(tiles.length === items.length, `${tiles.length} cards for ${items.length} albums`);
      items.forEach((a, i) => {
        check(
          tiles[i].picture === !!a.cover_url && tiles[i].placeholder === !a.cover_url,
          `“${a.title}” (cover_url ${a.cover_url ?? 'absent'}) drew ${JSON.stringify(tiles[i])}`,
        );
        if (!a.cover_url)
          check(
            !pictures.has(`/api/albums/${a.id}/cover`),
            `the cover of “${a.title}” was asked for, though it has none`,
          );
      });
    });

    // A name starting with an accented letter (the browser test's library
    // has one) is filed under its letter: choosing the letter lands on it.
    await step('the A to Z files accented names under their letter', async () => {
      const { items } = await apiCall('GET', '/api/artists?limit=200');
      const accented = items.find((a) => /^[\u00C0-\u024F]/.test(a.name));
      if (!accented) {
        log('no artist name starts with an accented letter here: nothing to check');
        return;
      }
      const { row, letter, first } = await letterOf(accented.id);
      check(/^[A-Z]$/.test(letter), `${accented.name} is filed under “${letter}”`);
      await click('Artists', 'link');
      await find('Artists', 'list');
      await click(letterButton(letter));
      const focused = await page.waitForFunction(
        (r) => document.activeElement?.closest('[data-row]')?.dataset.row === String(r),
        {},
        first,
      );
      check(focused, `choosing ${letter} did not reach row ${first}`);
      // Each row's avatar shows its letter; the accented name's row is in
      // view when few artists share its letter.
      for (const r of [first, row]) {
        const avatar = await page.$(`[data-row="${r}"] .avatar`);
        if (!avatar) continue;
        const shown = await avatar.evaluate((e) => e.textContent.trim());
        check(shown === letter, `row ${r} shows “${shown}”, not ${letter}`);
      }
    });

    await step('browse to the artist', async () => {
      await click('Artists', 'link');
      const list = await find('Artists', 'list');
      // A row reads "NAME, N albums": found by the name's text. Only rows in
      // view exist, so a name further down is reached by its letter and then
      // by scrolling, as a person would.
      const wanted = `::-p-text("${q(artist.name)}")`;
      let target = await list.waitForSelector(wanted, { timeout: 3000 }).catch(() => null);
      if (!target) {
        await click(letterButton((await letterOf(artist.id)).letter));
        for (let i = 0; i < 400 && !target; i++) {
          target = await list.$(wanted);
          if (!target) {
            await page.evaluate(() => window.scrollBy(0, window.innerHeight * 0.7));
            await new Promise((r) => setTimeout(r, 120));
          }
        }
        check(target, `${artist.name} not found in the Artists list`);
      }
      await target.scrollIntoView();
      await target.click();
      await heading(artist.name);
      await shot('artist');
    });

    await step('open the album', async () => {
      const list = await find(`Albums by ${artist.name}`, 'list');
      const link = await list.waitForSelector(aria(album.title, 'link'));
      await link.click();
      await heading(album.title);
      await page.waitForSelector(aria(`Play ${first.title}`, 'button'));
      await shot('album');
    });

    await step('play a track; the audio advances', async () => {
      await click(`Play ${first.title}`);
      await find('Pause');
      await advancing('playing');
      check((await nowPlaying()) === first.title, `player shows “${await nowPlaying()}”`);
    });

    await step('seek with the seek bar and the arrow keys', async () => {
      const slider = await find('Seek', 'slider');
      const box = await slider.boundingBox();
      const before = await audio();
      const duration = Number.isFinite(before.duration) ? before.duration : first.duration_sec;
      await page.mouse.click(box.x + box.width * 0.6, box.y + box.height / 2);
      await page.waitForFunction(
        (d) => {
          const a = document.querySelector('audio[data-active]');
          return a && Math.abs(a.currentTime - d * 0.6) < Math.max(3, d * 0.08);
        },
        {},
        duration,
      );
      const mid = await audio();
      await page.$eval('main h1', (h) => h.focus());
      await page.keyboard.press('ArrowLeft');
      await page.waitForFunction(
        (t) => document.querySelector('audio[data-active]').currentTime < t - 3,
        {},
        mid.t,
      );
      await advancing('after seeking');
    });

    if (second) {
      await step('next track', async () => {
        await click('Next');
        await page.waitForFunction(
          (t) => document.querySelector('.now-title')?.textContent.trim() === t,
          {},
          second.title,
        );
        await advancing('after next');
      });
    } else {
      log('skipped "next track": the album has one track');
    }

    const tracks = await find(`Tracks of ${album.title}`, 'list').catch(() =>
      find(`Tracks of ${album.title}, disc ${first.disc_number ?? 1}`, 'list'),
    );
    const firstRow = await tracks.waitForSelector('li');

    await step('favourite a track', async () => {
      const fav = await firstRow.waitForSelector(aria('Favourite', 'button'));
      const was = await fav.evaluate((b) => b.getAttribute('aria-pressed') === 'true');
      if (was) {
        await fav.click();
        await firstRow.waitForSelector('[aria-label="Favourite"][aria-pressed="false"]');
      } else {
        cleanup.push(() => apiCall('DELETE', `/api/tracks/${first.id}/star`));
      }
      await fav.click();
      await firstRow.waitForSelector('[aria-label="Favourite"][aria-pressed="true"]');
      const deadline = Date.now() + TIMEOUT;
      for (;;) {
        const starred = await apiCall('GET', '/api/me/starred');
        if (starred.tracks.some((t) => t.id === first.id)) break;
        check(Date.now() < deadline, 'the server does not list the track as starred');
        await new Promise((r) => setTimeout(r, 250));
      }
    });

    const playlistName = `e2e playlist ${STAMP}`;
    await step('create a playlist and add the track', async () => {
      const add = await firstRow.waitForSelector(aria('Add to playlist', 'button'));
      await add.click();
      const dialog = await find('Add to playlist', 'dialog');
      const name = await dialog.waitForSelector(aria('New playlist name', 'textbox'));
      await name.type(playlistName);
      await (await dialog.waitForSelector(aria('Create playlist', 'button'))).click();
      await page.waitForSelector('dialog[open]', { hidden: true });
      const { playlists } = await apiCall('GET', '/api/playlists');
      const made = playlists.find((p) => p.name === playlistName);
      check(made, 'the playlist was not created');
      cleanup.push(() => apiCall('DELETE', `/api/playlists/${made.id}`));
      await click('Playlists', 'link');
      await heading('Playlists');
      const lists = await find('Playlists', 'list');
      await (await lists.waitForSelector(`::-p-text("${playlistName}")`)).click();
      await heading(playlistName);
      await page.waitForSelector(aria(`Play ${first.title}`, 'button'));
      const detail = await apiCall('GET', `/api/playlists/${made.id}`);
      check(
        detail.tracks.length === 1 && detail.tracks[0].id === first.id,
        'the playlist does not hold the track',
      );
    });

    await step('search as you type; "/" focuses the field', async () => {
      await page.$eval('main h1', (h) => h.focus());
      await page.keyboard.press('/');
      const focused = await page.evaluate(() => document.activeElement?.getAttribute('aria-label'));
      check(focused === 'Search', `"/" focused ${focused}`);
      const text = (second ?? first).title;
      await page.keyboard.type(text);
      await heading(`Results for “${text}”`);
      const found = await find('Tracks found', 'list');
      await found.waitForSelector(aria(`Play ${text}`, 'button'));
      await shot('search');
    });

    await step('queue panel: reorder by keyboard', async () => {
      await click('Queue');
      const panel = await find('Queue', 'complementary');
      const items = await panel.$$('li');
      check(items.length >= 1, 'the queue is empty');
      if (items.length >= 2) {
        const titles = () =>
          panel.$$eval('li .title-btn', (bs) => bs.map((b) => b.textContent.trim()));
        const before = await titles();
        await (await items[0].waitForSelector(aria('Move down', 'button'))).click();
        await page.waitForFunction(
          (el, t) => el.querySelector('li .title-btn')?.textContent.trim() === t,
          {},
          panel,
          before[1],
        );
      }
      await shot('player-queue');
      await click('Close queue');
    });

    const newUser = `e2e-${STAMP}`;
    const newPassword = `pw-${STAMP}-${Math.random().toString(36).slice(2)}`;
    await step('administration: create a user', async () => {
      await click('Administration', 'link');
      await heading('Administration');
      await fill('New username', newUser);
      await fill("New user's password", newPassword);
      await click('Create user');
      await page.waitForSelector(`::-p-text(Created ${newUser})`);
      const users = await apiCall('GET', '/api/admin/users?limit=200');
      const made = users.items.find((u) => u.username === newUser);
      check(made, 'the user was not created');
      cleanup.push(() => apiCall('DELETE', `/api/admin/users/${made.id}`));
      await shot('admin');
    });

    await step('sign out', async () => {
      await click('Sign out');
      await find('Username', 'textbox');
    });

    await step('sign in as the new user', async () => {
      await fill('Username', newUser);
      await fill('Password', newPassword);
      await click('Sign in');
      await find('Sign out');
      const me = await page.evaluate(async () => (await fetch('/api/me')).json());
      check(me.username === newUser, `signed in as ${me.username}`);
      check(
        (await page.$(aria('Administration', 'link'))) === null,
        'a user who is not an administrator sees Administration',
      );
    });

    await step('sign out again', async () => {
      await click('Sign out');
      await find('Username', 'textbox');
      const status = await page.evaluate(async () => (await fetch('/api/me')).status);
      check(status === 401, `after signing out /api/me answers ${status}`);
    });

    await step('no script errors or blocked resources', async () => {
      check(problems.length === 0, problems.join('\n'));
    });
  } catch (err) {
    const pages = await browser.pages();
    await pages[pages.length - 1]
      ?.screenshot({ path: join(SHOTS, 'failure.png') })
      .catch(() => {});
    if (problems.length) err.message += `\n${problems.join('\n')}`;
    throw err;
  } finally {
    await browser.close().catch(() => {});
  }
}

async function tidy() {
  for (const fn of cleanup.reverse()) {
    try {
      await fn();
    } catch (err) {
      log(`cleanup: ${err.message}`);
    }
  }
}

try {
  await main();
  await tidy();
  log(`screenshots in ${SHOTS}`);
  console.log(`e2e: ${passed} passed, 0 failed`);
} catch (err) {
  await tidy();
  console.error(`e2e: FAILED at “${current}”: ${err.message}`);
  console.log(`e2e: ${passed} passed, 1 failed`);
  process.exit(1);
}
