// Search results for the text in the search field (the address holds it,
// so a search can be bookmarked and the Back button returns to it).
import { api } from '../api';
import { AlbumGrid } from '../components/AlbumGrid';
import { Empty, Loaded } from '../components/common';
import { TrackList } from '../components/TrackList';
import { plural } from '../format';
import { useLoad, useTitle } from '../hooks';

export function SearchPage({ q }: { q: string }) {
  useTitle(q ? `Search: ${q}` : 'Search');
  const text = q.trim();
  const state = useLoad(
    (signal) => (text ? api.search(text, 30, signal) : Promise.resolve(null)),
    [text],
  );
  return (
    <div class="page">
      <h1 tabIndex={-1}>{text ? `Results for “${text}”` : 'Search'}</h1>
      {!text ? (
        <Empty>Type in the search field above to find artists, albums and tracks. Press “/” to get there from anywhere.</Empty>
      ) : (
        <Loaded state={state}>
          {(res) =>
            !res ? null : res.artists.total + res.albums.total + res.tracks.total === 0 ? (
              <Empty>Nothing matches “{text}”.</Empty>
            ) : (
              <>
                {res.artists.items.length > 0 && (
                  <section aria-labelledby="res-artists">
                    <h2 id="res-artists">
                      Artists <span class="muted">{res.artists.total}</span>
                    </h2>
                    <ul class="chips" aria-label="Artists found">
                      {res.artists.items.map((a) => (
                        <li key={a.id}>
                          <a class="chip" href={`/artists/${a.id}`}>
                            {a.name}
                            <span class="muted"> · {plural(a.album_count, 'album')}</span>
                          </a>
                        </li>
                      ))}
                    </ul>
                  </section>
                )}
                {res.albums.items.length > 0 && (
                  <section aria-labelledby="res-albums">
                    <h2 id="res-albums">
                      Albums <span class="muted">{res.albums.total}</span>
                    </h2>
                    <AlbumGrid albums={res.albums.items} label="Albums found" />
                  </section>
                )}
                {res.tracks.items.length > 0 && (
                  <section aria-labelledby="res-tracks">
                    <h2 id="res-tracks">
                      Tracks <span class="muted">{res.tracks.total}</span>
                    </h2>
                    <TrackList tracks={res.tracks.items} showAlbum label="Tracks found" />
                  </section>
                )}
              </>
            )
          }
        </Loaded>
      )}
    </div>
  );
}
