// The shell: header with search, navigation, the current screen, the player
// bar, panels and dialogs; keyboard shortcuts; and the screens by address.
import { Component, type ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { coverUrl, paths, prefetch } from './api';
import { ErrorBox, Loading } from './components/common';
import { ConfirmDialog, Notices, PlaylistPicker } from './components/Dialogs';
import { Icon } from './components/icons';
import { PlayerBar, QueuePanel, type Panel } from './components/Player';
import iconUrl from './icon.svg';
import { engine } from './player';
import { AlbumPage } from './pages/Album';
import { Admin } from './pages/Admin';
import { ArtistPage } from './pages/Artist';
import { Artists } from './pages/Artists';
import { Home, homeData } from './pages/Home';
import { Login } from './pages/Login';
import { PlaylistPage, Playlists } from './pages/Playlists';
import { SearchPage } from './pages/Search';
import { Settings } from './pages/Settings';
import { followLink, navigate, useLocation, type Where } from './router';
import { checkSession, session, signOut } from './session';
import { useStore } from './store';

// A fault in one screen shows a message there, never a blank page.
class Boundary extends Component<{ children: ComponentChildren }, { error: unknown }> {
  state = { error: null as unknown };
  static getDerivedStateFromError(error: unknown) {
    return { error };
  }
  componentDidCatch(error: unknown) {
    console.error(error);
  }
  render() {
    if (this.state.error) {
      return (
        <div class="page">
          <h1 tabIndex={-1}>Something went wrong</h1>
          <ErrorBox error={this.state.error} retry={() => location.reload()} />
        </div>
      );
    }
    return this.props.children;
  }
}

function screen(where: Where) {
  const { path, query } = where;
  let m: RegExpExecArray | null;
  if (path === '/' || path === '') return <Home />;
  if (path === '/artists') return <Artists />;
  if ((m = /^\/artists\/([^/]+)$/.exec(path))) return <ArtistPage id={decodeURIComponent(m[1])} />;
  if ((m = /^\/albums\/([^/]+)$/.exec(path))) return <AlbumPage id={decodeURIComponent(m[1])} />;
  if (path === '/search') return <SearchPage q={query.get('q') ?? ''} />;
  if (path === '/playlists') return <Playlists />;
  if ((m = /^\/playlists\/([^/]+)$/.exec(path)))
    return <PlaylistPage id={decodeURIComponent(m[1])} />;
  if (path === '/admin') return <Admin />;
  if (path === '/settings') return <Settings />;
  return (
    <div class="page">
      <h1 tabIndex={-1}>Not found</h1>
      <p>
        There is nothing at this address. <a href="/">Go home</a>
      </p>
    </div>
  );
}

function typingIn(el: EventTarget | null): boolean {
  if (!(el instanceof HTMLElement)) return false;
  if (el.isContentEditable) return true;
  if (el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement) return true;
  return el instanceof HTMLInputElement;
}

// Space would press a focused button or link itself.
function activatable(el: EventTarget | null): boolean {
  return (
    el instanceof HTMLElement &&
    !!el.closest('button, a[href], summary, [role="button"], [role="link"], [role="menuitem"]')
  );
}

function SearchField({ where }: { where: Where }) {
  const onSearch = where.path === '/search';
  const urlText = onSearch ? (where.query.get('q') ?? '') : null;
  const [text, setText] = useState(urlText ?? '');
  const timer = useRef(0);
  useEffect(() => {
    // Back/forward to a search shows its text.
    if (urlText !== null && urlText !== text) setText(urlText);
  }, [urlText]);
  const go = (value: string) => {
    const to = value.trim() ? `/search?q=${encodeURIComponent(value)}` : '/search';
    navigate(to, location.pathname === '/search');
  };
  return (
    <form
      class="search"
      role="search"
      onSubmit={(e) => {
        e.preventDefault();
        clearTimeout(timer.current);
        go(text);
      }}
    >
      <Icon name="search" class="search-icon" />
      <input
        id="search-field"
        type="search"
        aria-label="Search"
        placeholder="Search  ( / )"
        autoComplete="off"
        value={text}
        onInput={(e) => {
          const value = e.currentTarget.value;
          setText(value);
          clearTimeout(timer.current);
          // Results follow the typing, once it pauses.
          timer.current = window.setTimeout(() => {
            if (value.trim() || location.pathname === '/search') go(value);
          }, 200);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Escape') (e.currentTarget as HTMLInputElement).blur();
        }}
      />
    </form>
  );
}

const NAV = [
  { href: '/', label: 'Home' },
  { href: '/artists', label: 'Artists' },
  { href: '/playlists', label: 'Playlists' },
  { href: '/search', label: 'Search' },
];

function Shell() {
  const where = useLocation();
  const { user } = useStore(session);
  const [panel, setPanel] = useState<Panel>(null);
  const main = useRef<HTMLElement>(null);
  const first = useRef(true);

  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    // After a move, keyboard and screen reader users start at the new screen,
    // unless they are typing a search.
    if (document.activeElement?.id !== 'search-field') main.current?.focus({ preventScroll: true });
  }, [where.path]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || e.defaultPrevented) return;
      if (document.querySelector('dialog[open]')) return;
      const typing = typingIn(e.target);
      if (e.key === '/' && !typing) {
        e.preventDefault();
        document.getElementById('search-field')?.focus();
      } else if (e.key === ' ' && !typing && !activatable(e.target)) {
        e.preventDefault();
        engine.toggle();
      } else if ((e.key === 'ArrowLeft' || e.key === 'ArrowRight') && !typing) {
        e.preventDefault();
        engine.seekBy(e.key === 'ArrowLeft' ? -5 : 5);
      } else if (e.key === 'Escape' && panel) {
        setPanel(null);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [panel]);

  const links = [
    ...NAV,
    ...(user?.is_admin ? [{ href: '/admin', label: 'Administration' }] : []),
    { href: '/settings', label: 'Settings' },
  ];
  const active = (href: string) =>
    href === '/' ? where.path === '/' : where.path === href || where.path.startsWith(`${href}/`);

  return (
    <div class={`app${panel ? ' with-panel' : ''}`} onClick={followLink}>
      <a class="skip" href="#main">
        Skip to content
      </a>
      <header class="topbar">
        <a class="brand" href="/" aria-label="tamberlo home">
          <img class="logo" src={iconUrl} alt="" width={30} height={30} />
          <span class="brand-name">tamberlo</span>
        </a>
        <SearchField where={where} />
        <button type="button" class="btn signout" onClick={() => signOut()}>
          Sign out
        </button>
      </header>
      <nav class="nav" aria-label="Main">
        <ul>
          {links.map((l) => (
            <li key={l.href}>
              <a href={l.href} aria-current={active(l.href) ? 'page' : undefined}>
                {l.label}
              </a>
            </li>
          ))}
        </ul>
      </nav>
      <main id="main" ref={main} tabIndex={-1}>
        <Boundary key={where.path}>{screen(where)}</Boundary>
      </main>
      {panel === 'queue' && <QueuePanel close={() => setPanel(null)} />}
      <PlayerBar panel={panel} setPanel={setPanel} />
      <PlaylistPicker />
      <ConfirmDialog />
      <Notices />
    </div>
  );
}

// Starts the reads of the screen at `path` beside the session check, when
// the screen has to wait for that check anyway.
export function prefetchFor(path: string): void {
  let m: RegExpExecArray | null;
  if (path === '/' || path === '') {
    for (const p of homeData()) prefetch(p);
  } else if ((m = /^\/albums\/([^/]+)$/.exec(path))) {
    prefetch(paths.album(decodeURIComponent(m[1])));
  } else if ((m = /^\/artists\/([^/]+)$/.exec(path))) {
    prefetch(paths.artist(decodeURIComponent(m[1])));
  } else if ((m = /^\/playlists\/([^/]+)$/.exec(path))) {
    prefetch(paths.playlist(decodeURIComponent(m[1])));
  }
}

// An album's cover is the largest thing its screen shows: it is asked for
// with the page rather than after the album's data.
export function preloadCover(path: string): void {
  const m = /^\/albums\/([^/]+)$/.exec(path);
  if (!m) return;
  const img = new Image();
  img.fetchPriority = 'high';
  img.src = coverUrl(decodeURIComponent(m[1]), 300);
}

export function App() {
  const s = useStore(session);
  if (s.status === 'checking') {
    return (
      <main class="login" id="main">
        <Loading label="Connecting…" />
      </main>
    );
  }
  if (s.status === 'unreachable') {
    return (
      <main class="login" id="main">
        <div class="login-box">
          <h1>tamberlo</h1>
          <ErrorBox error={s.error} retry={() => void checkSession()} />
        </div>
      </main>
    );
  }
  if (s.status === 'signed-out') return <Login />;
  return (
    <Boundary>
      <Shell />
    </Boundary>
  );
}
