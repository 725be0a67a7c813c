// Every artist, A to Z. Only the rows in view are drawn and only their pages
// fetched, so a library of tens of thousands of artists scrolls smoothly.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError, type Artist, type ArtistLetter } from '../api';
import { ErrorBox, Loading } from '../components/common';
import { plural } from '../format';
import { useTitle } from '../hooks';

const PAGE = 100;
const ROW = 56; // px; fixed so a row's place follows from its index
const OVERSCAN = 12;
const LETTERS = ['#', ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'];

// The letter an artist files under, as the server sorts: a leading "The"
// does not count, nor do accents.
function letterOf(name: string): string {
  const n = name.trim().replace(/^the\s+/i, '');
  const c = n.normalize('NFD').charAt(0).toUpperCase();
  return c >= 'A' && c <= 'Z' ? c : '#';
}

const rank = (letter: string) => (letter === '#' ? 0 : letter.charCodeAt(0) - 64);

class Pages {
  private pages = new Map<number, Artist[]>();
  private pending = new Map<number, Promise<Artist[]>>();
  total = -1;

  constructor(private changed: () => void) {}

  has(p: number): boolean {
    return this.pages.has(p);
  }

  row(i: number): Artist | undefined {
    return this.pages.get(Math.floor(i / PAGE))?.[i % PAGE];
  }

  page(p: number): Promise<Artist[]> {
    const have = this.pages.get(p);
    if (have) return Promise.resolve(have);
    let wait = this.pending.get(p);
    if (!wait) {
      wait = api.artists(PAGE, p * PAGE).then(
        (res) => {
          this.pending.delete(p);
          this.pages.set(p, res.items);
          this.total = res.total;
          this.changed();
          return res.items;
        },
        (err: unknown) => {
          this.pending.delete(p);
          throw err;
        },
      );
      this.pending.set(p, wait);
    }
    return wait;
  }

  // The first row filed under the letter: from the server's index when it
  // has one, else by halving over the pages (each fetched page is kept).
  async offsetOf(letter: string): Promise<number> {
    const index = await letterIndex();
    if (index) {
      const hit = index.find((l) => l.letter === letter);
      if (hit) return hit.offset;
      const after = index.find((l) => rank(l.letter) > rank(letter));
      return after ? after.offset : Math.max(0, this.total - 1);
    }
    if (letter === '#' || this.total <= 0) return 0;
    const want = rank(letter);
    let lo = 0;
    let hi = Math.ceil(this.total / PAGE) - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const items = await this.page(mid);
      const last = items[items.length - 1];
      if (last && rank(letterOf(last.name)) < want) lo = mid + 1;
      else hi = mid;
    }
    const items = await this.page(lo);
    const at = items.findIndex((a) => rank(letterOf(a.name)) >= want);
    return Math.min(lo * PAGE + (at < 0 ? items.length : at), Math.max(0, this.total - 1));
  }
}

let indexRequest: Promise<ArtistLetter[] | null> | null = null;

function letterIndex(): Promise<ArtistLetter[] | null> {
  indexRequest ??= api.artistIndex().then(
    (r) => r.letters,
    (err: unknown) => {
      // A server without the index answers 404: fall back for good.
      if (!(err instanceof ApiError && err.status === 404)) indexRequest = null;
      return null;
    },
  );
  return indexRequest;
}

export function Artists() {
  useTitle('Artists');
  const [, redraw] = useState(0);
  const pages = useRef<Pages>(null as unknown as Pages);
  pages.current ??= new Pages(() => redraw((n) => n + 1));
  const list = useRef<HTMLDivElement>(null);
  const [range, setRange] = useState({ from: 0, to: 30 });
  const [error, setError] = useState<unknown>(null);
  const [attempt, setAttempt] = useState(0);
  const [jumping, setJumping] = useState('');
  const focusRow = useRef<number | null>(null);
  const p = pages.current;

  // The rows in view, from the list's place on the page.
  const measure = () => {
    const el = list.current;
    if (!el) return;
    const top = el.getBoundingClientRect().top;
    const from = Math.max(0, Math.floor(-top / ROW) - OVERSCAN);
    const to = Math.ceil((window.innerHeight - top) / ROW) + OVERSCAN;
    setRange((r) => (r.from === from && r.to === to ? r : { from, to }));
  };

  useEffect(() => {
    let frame = 0;
    const onScroll = () => {
      if (!frame)
        frame = requestAnimationFrame(() => {
          frame = 0;
          measure();
        });
    };
    window.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    measure();
    return () => {
      window.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
      cancelAnimationFrame(frame);
    };
  }, []);

  const total = p.total;
  const to = total >= 0 ? Math.min(range.to, total) : range.to;

  useEffect(() => {
    setError(null);
    const first = Math.floor(range.from / PAGE);
    const last = Math.floor(Math.max(range.from, to - 1) / PAGE);
    for (let i = first; i <= last; i++) {
      if (!p.has(i)) p.page(i).catch((err: unknown) => setError(err));
    }
  }, [range.from, to, attempt]);

  useLayoutEffect(() => {
    const i = focusRow.current;
    if (i === null) return;
    const link = list.current?.querySelector<HTMLAnchorElement>(`[data-row="${i}"] a`);
    if (link) {
      focusRow.current = null;
      link.focus({ preventScroll: true });
    }
  });

  const jump = async (letter: string) => {
    setJumping(letter);
    try {
      const offset = await p.offsetOf(letter);
      const el = list.current;
      if (!el) return;
      // The row lands just below the bars that stay on screen above it.
      const above =
        (document.querySelector('.topbar')?.getBoundingClientRect().height ?? 0) +
        (document.querySelector('.az')?.getBoundingClientRect().height ?? 0);
      const y = el.getBoundingClientRect().top + window.scrollY + offset * ROW - above - 4;
      focusRow.current = offset;
      window.scrollTo({ top: Math.max(0, y) });
      measure();
    } catch (err) {
      setError(err);
    } finally {
      setJumping('');
    }
  };

  const rows = [];
  for (let i = range.from; i < to; i++) {
    const a = p.row(i);
    rows.push(
      <div
        key={i}
        class="vrow"
        role="listitem"
        data-row={i}
        aria-setsize={total >= 0 ? total : undefined}
        aria-posinset={i + 1}
        style={{ top: `${i * ROW}px` }}
      >
        {a ? (
          <a
            href={`/artists/${a.id}`}
            class="artist-row"
            aria-label={`${a.name}, ${plural(a.album_count, 'album')}`}
          >
            <span class="avatar" aria-hidden="true">
              {letterOf(a.name)}
            </span>
            <span class="artist-name">{a.name}</span>
            <span class="muted">{plural(a.album_count, 'album')}</span>
          </a>
        ) : (
          <span class="artist-row pending" aria-hidden="true" />
        )}
      </div>,
    );
  }

  return (
    <div class="page">
      <h1 tabIndex={-1}>Artists</h1>
      <nav class="az" aria-label="Artists by letter">
        {LETTERS.map((l) => (
          <button
            key={l}
            type="button"
            class="az-btn"
            aria-label={l === '#' ? 'Artists starting with other characters' : `Artists starting with ${l}`}
            aria-busy={jumping === l}
            disabled={total === 0}
            onClick={() => jump(l)}
          >
            {l}
          </button>
        ))}
      </nav>
      {error ? <ErrorBox error={error} retry={() => setAttempt((n) => n + 1)} /> : null}
      {total < 0 && !error && <Loading />}
      {total === 0 && <p class="empty">No artists yet.</p>}
      {total > 0 && <p class="muted">{plural(total, 'artist')}</p>}
      <div
        class="vlist"
        ref={list}
        role="list"
        aria-label="Artists"
        style={{ height: `${Math.max(0, total) * ROW}px` }}
      >
        {total > 0 && rows}
      </div>
    </div>
  );
}
