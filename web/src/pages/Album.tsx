// One album: cover, facts, and its tracks grouped by disc.
import { api, paths, sized } from '../api';
import { Cover, Favourite, Loaded, Rating } from '../components/common';
import { Icon } from '../components/icons';
import { TrackList } from '../components/TrackList';
import { longDuration, plural } from '../format';
import { useLoad, useTitle } from '../hooks';
import { engine, player } from '../player';
import { notify } from '../ui';

export function AlbumPage({ id }: { id: string }) {
  const state = useLoad(() => api.album(id), [id], paths.album(id));
  useTitle(state.data?.title ?? 'Album');
  return (
    <div class="page">
      <Loaded state={state}>
        {(album) => {
          const total = album.tracks.reduce((s, t) => s + t.duration_sec, 0) || album.duration_sec;
          const facts = [
            album.year ? String(album.year) : '',
            album.genres.join(', '),
            plural(album.tracks.length, 'track'),
            longDuration(total),
          ].filter(Boolean);
          return (
            <>
              <header class="hero">
                <Cover
                  src={sized(album.cover_url, 300)}
                  size={240}
                  alt={`Cover of ${album.title}`}
                  priority
                />
                <div class="hero-text">
                  <p class="kind">{album.is_compilation ? 'Compilation' : 'Album'}</p>
                  <h1 tabIndex={-1}>{album.title}</h1>
                  <p>
                    <a href={`/artists/${album.album_artist_id}`}>{album.album_artist_name}</a>
                  </p>
                  <p class="muted facts">
                    {facts.map((f, i) => (
                      <span key={i}>{f}</span>
                    ))}
                  </p>
                  <div class="hero-actions">
                    <button
                      type="button"
                      class="btn primary"
                      disabled={!album.tracks.length}
                      onClick={() => {
                        if (player.get().shuffle) engine.toggleShuffle();
                        engine.playTracks(album.tracks, 0);
                      }}
                    >
                      <Icon name="play" /> Play album
                    </button>
                    <button
                      type="button"
                      class="btn"
                      disabled={!album.tracks.length}
                      onClick={() => {
                        if (!player.get().shuffle) engine.toggleShuffle();
                        engine.playTracks(album.tracks, Math.floor(Math.random() * album.tracks.length));
                      }}
                    >
                      <Icon name="shuffle" /> Shuffle album
                    </button>
                    <button
                      type="button"
                      class="btn"
                      disabled={!album.tracks.length}
                      onClick={() => {
                        engine.addToQueue(album.tracks);
                        notify(`Added “${album.title}” to the queue`);
                      }}
                    >
                      <Icon name="addQueue" /> Add album to queue
                    </button>
                    <Favourite kind="albums" id={album.id} starred={album.starred} />
                    <Rating kind="albums" id={album.id} rating={album.rating} />
                  </div>
                </div>
              </header>
              <h2 class="visually-hidden">Tracks</h2>
              <TrackList tracks={album.tracks} albumView label={`Tracks of ${album.title}`} />
            </>
          );
        }}
      </Loaded>
    </div>
  );
}
