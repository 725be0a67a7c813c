// Home: covers of recently added, recently played, most played, favourite
// and random albums.
import { api, type AlbumListName } from '../api';
import { AlbumGrid } from '../components/AlbumGrid';
import { Empty, Loaded } from '../components/common';
import { useLoad, useTitle } from '../hooks';

const SECTIONS: { list: AlbumListName; title: string; empty: string }[] = [
  { list: 'recently_added', title: 'Recently added', empty: 'The library is empty. An administrator can start a scan under Administration.' },
  { list: 'recently_played', title: 'Recently played', empty: 'Nothing played yet.' },
  { list: 'most_played', title: 'Most played', empty: 'Nothing played yet.' },
  { list: 'starred', title: 'Favourites', empty: 'No favourite albums yet: use the heart on an album.' },
  { list: 'random', title: 'Random', empty: 'No albums yet.' },
];

function Section({ list, title, empty }: (typeof SECTIONS)[number]) {
  const state = useLoad(() => api.albums(list, 12), [list]);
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

export function Home() {
  useTitle('Home');
  return (
    <div class="page">
      <h1 tabIndex={-1}>Home</h1>
      {SECTIONS.map((s) => (
        <Section key={s.list} {...s} />
      ))}
    </div>
  );
}
