// Home: covers of recently added, recently played, most played, favourite
// and random albums.
import { useRef } from 'preact/hooks';
import { api, paths, type Album, type AlbumListName, type Page } from '../api';
import { AlbumGrid } from '../components/AlbumGrid';
import { Empty, Loaded, Loading } from '../components/common';
import { useLoad, useTitle, type Loaded as LoadState } from '../hooks';

const PER_SECTION = 12;

const SECTIONS: { list: AlbumListName; title: string; empty: string }[] = [
  { list: 'recently_added', title: 'Recently added', empty: 'The library is empty. An administrator can start a scan under Administration.' },
  { list: 'recently_played', title: 'Recently played', empty: 'Nothing played yet.' },
  { list: 'most_played', title: 'Most played', empty: 'Nothing played yet.' },
  { list: 'starred', title: 'Favourites', empty: 'No favourite albums yet: use the heart on an album.' },
  { list: 'random', title: 'Random', empty: 'No albums yet.' },
];

function Section({
  list,
  title,
  empty,
  state,
}: (typeof SECTIONS)[number] & { state: LoadState<Page<Album>> }) {
  const id = `home-${list}`;
  return (
    <section class="home-section" aria-labelledby={id}>
      <div class="section-head">
        <h2 id={id}>{title}</h2>
        {list === 'random' && (
          <button type="button" class="btn small" onClick={state.retry}>
            New random albums
          </button>
        )}
      </div>
      <Loaded state={state}>
        {(page) =>
          page.items.length ? (
            <AlbumGrid albums={page.items} label={title} row />
          ) : (
            <Empty>{empty}</Empty>
          )
        }
      </Loaded>
    </section>
  );
}

// The reads of this screen, to start with the page.
export function homeData(): string[] {
  return SECTIONS.map((s) => paths.albums(s.list, PER_SECTION));
}

export function Home() {
  useTitle('Home');
  // SECTIONS never changes, so the hooks are always the same ones.
  const states = SECTIONS.map((s) =>
    useLoad(() => api.albums(s.list, PER_SECTION), [s.list], paths.albums(s.list, PER_SECTION)),
  );
  // The sections appear together once all have answered, so that one
  // arriving late does not push the others down the page.
  const shown = useRef(false);
  if (states.every((s) => !s.loading)) shown.current = true;
  return (
    <div class="page">
      <h1 tabIndex={-1}>Home</h1>
      {shown.current ? (
        SECTIONS.map((s, i) => <Section key={s.list} {...s} state={states[i]} />)
      ) : (
        <Loading />
      )}
    </div>
  );
}
