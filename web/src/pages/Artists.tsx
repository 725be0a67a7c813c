// Every artist, A to Z. Only the rows in view are drawn and only their pages
// fetched, so a library of tens of thousands of artists scrolls smoothly.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { api, type Artist, type ArtistLetter } from '../api';
import { ErrorBox, Loading } from '../components/common';
import { plural } from '../format';
import { useTitle } from '../hooks';

const PAGE = 100;
const ROW = 56; // px; fixed so a row's place follows from its index
const OVERSCAN = 12;
const LETTERS = ['#', ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'];

const rank = (letter: string) => (letter === '#' ? 0 : letter.charCodeAt(0) - 64);

// The heading row i files under: the server gives each heading's first row
// (its letters follow the collation it sorts names by, so "Ólöf" is an O).
function headingAt(index: ArtistLetter[] | null, i: number): string {
  let at = '';
  for (const l of index ?? []) {
    if (l.offset > i) break;
    at = l.letter;
  }
  return at;
}

class Pages {
  private pages = new Map<number, Artist[]>();
  private pending = new Map<number, Promise<Artist[]>>();
  private index: Promise<ArtistLetter[]> | null = null;
  headings: ArtistLetter[] | null = null;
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

  // The headings with their first rows, asked once per visit like the pages
  // (again after a failure).
  letters(): Promise<ArtistLetter[]> {
    this.index ??= api.artistIndex().then(
      (r) => {
        this.headings = r.letters;
        this.changed();
        return r.letters;
      },
      (err: unknown) => {
        this.index = null;
        throw err;
      },
    );
    return this.index;
  }

  // The first row filed under the letter; a letter without artists goes to
  // the next one that has some.
  async offsetOf(letter: string): Promise<number> {
    const index = await this.letters();
    const hit = index.find((l) => l.letter === letter);
    if (hit) return hit.offset;
    const after = index.find((l) => rank(l.letter) > rank(letter));
    return after ? after.offset : Math.max(0, this.total - 1);
  }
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

  // The headings name each row's avatar; should they fail, choosing a
  // letter says so.
  useEffect(() => {
    p.letters().catch(() => undefined);
  }, [attempt]);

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
              {headingAt(p.headings, i)}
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
