// Playlists: the list (yours and everyone's public ones), creating one, and
// one playlist with its tracks, which its owner may rename, reorder, trim,
// make public or delete.
import { useState } from 'preact/hooks';
import { api, paths, type PlaylistDetail, type Track } from '../api';
import { Empty, ErrorBox, Loaded } from '../components/common';
import { Icon } from '../components/icons';
import { TrackList } from '../components/TrackList';
import { longDuration, plural } from '../format';
import { useLoad, useTitle } from '../hooks';
import { engine } from '../player';
import { navigate } from '../router';
import { session } from '../session';
import { useStore } from '../store';
import { confirmAction, notify } from '../ui';

export function Playlists() {
  useTitle('Playlists');
  const me = useStore(session).user;
  const state = useLoad(() => api.playlists(), []);
  const [name, setName] = useState('');
  const [isPublic, setPublic] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

  const create = async (e: Event) => {
    e.preventDefault();
    if (!name.trim()) return;
    setBusy(true);
    setError(null);
    try {
      const p = await api.createPlaylist(name.trim(), isPublic);
      notify(`Created “${p.name}”`);
      navigate(`/playlists/${p.id}`);
    } catch (err) {
      setError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="page">
      <h1 tabIndex={-1}>Playlists</h1>
      <form class="inline-form card-form" onSubmit={create} aria-labelledby="new-pl">
        <h2 id="new-pl" class="small-title">New playlist</h2>
        <label>
          <span>Name</span>
          <input
            type="text"
            value={name}
            required
            maxLength={200}
            onInput={(e) => setName(e.currentTarget.value)}
          />
        </label>
        <label class="check">
          <input
            type="checkbox"
            checked={isPublic}
            onChange={(e) => setPublic(e.currentTarget.checked)}
          />
          <span>Public (everyone on this server can see it)</span>
        </label>
        <button type="submit" class="btn primary" disabled={busy || !name.trim()}>
          Create playlist
        </button>
      </form>
      {error ? <ErrorBox error={error} /> : null}
      <Loaded state={state}>
        {({ playlists }) =>
          playlists.length ? (
            <ul class="rows" aria-label="Playlists">
              {playlists.map((p) => (
                <li key={p.id} class="row">
                  <a href={`/playlists/${p.id}`} class="row-link">
                    <span class="row-title">{p.name}</span>
                    <span class="muted">
                      {plural(p.song_count, 'track')} · {longDuration(p.duration_sec)}
                      {p.owner !== me?.username ? ` · by ${p.owner}` : ''}
                      {p.public ? ' · public' : ''}
                    </span>
                  </a>
                </li>
              ))}
            </ul>
          ) : (
            <Empty>No playlists yet.</Empty>
          )
        }
      </Loaded>
    </div>
  );
}

export function PlaylistPage({ id }: { id: string }) {
  const me = useStore(session).user;
  const state = useLoad(() => api.playlist(id), [id], paths.playlist(id));
  useTitle(state.data?.name ?? 'Playlist');
  const [editing, setEditing] = useState(false);
  const [error, setError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);

  const run = async (fn: () => Promise<PlaylistDetail | void>, done?: string) => {
    setBusy(true);
    setError(null);
    try {
      const next = await fn();
      if (next) state.setData(() => next);
      if (done) notify(done);
      return true;
    } catch (err) {
      setError(err);
      return false;
    } finally {
      setBusy(false);
    }
  };

  return (
    <div class="page">
      <Loaded state={state}>
        {(pl) => {
          const mine = pl.owner === me?.username;
          const ids = pl.tracks.map((t) => t.id);
          const replace = (next: string[], done: string) =>
            run(() => api.replacePlaylistTracks(pl.id, next), done);
          const move = (from: number, to: number) => {
            const next = ids.slice();
            const [m] = next.splice(from, 1);
            next.splice(to, 0, m);
            void replace(next, `Moved “${pl.tracks[from].title}” to position ${to + 1}`);
          };
          const extra = mine
            ? (i: number) => (
                <>
                  <button
                    type="button"
                    class="icon-btn"
                    aria-label="Move up"
                    title="Move up"
                    disabled={busy || i === 0}
                    onClick={() => move(i, i - 1)}
                  >
                    <Icon name="up" />
                  </button>
                  <button
                    type="button"
                    class="icon-btn"
                    aria-label="Move down"
                    title="Move down"
                    disabled={busy || i === pl.tracks.length - 1}
                    onClick={() => move(i, i + 1)}
                  >
                    <Icon name="down" />
                  </button>
                  <button
                    type="button"
                    class="icon-btn"
                    aria-label="Remove from playlist"
                    title="Remove from playlist"
                    disabled={busy}
                    onClick={() =>
                      replace(
                        ids.filter((_, j) => j !== i),
                        `Removed “${pl.tracks[i].title}” from the playlist`,
                      )
                    }
                  >
                    <Icon name="trash" />
                  </button>
                </>
              )
            : undefined;
          return (
            <>
              <header class="hero plain">
                <div class="hero-text">
                  <p class="kind">{pl.public ? 'Public playlist' : 'Playlist'}</p>
                  {editing ? (
                    <EditPlaylist
                      name={pl.name}
                      comment={pl.comment}
                      busy={busy}
                      cancel={() => setEditing(false)}
                      save={async (name, comment) => {
                        if (await run(() => api.updatePlaylist(pl.id, { name, comment }), 'Playlist saved'))
                          setEditing(false);
                      }}
                    />
                  ) : (
                    <>
                      <h1 tabIndex={-1}>{pl.name}</h1>
                      {pl.comment && <p>{pl.comment}</p>}
                    </>
                  )}
                  <p class="muted">
                    {mine ? 'Yours' : `By ${pl.owner}`} · {plural(pl.tracks.length, 'track')} ·{' '}
                    {longDuration(pl.tracks.reduce((s, t) => s + t.duration_sec, 0))}
                  </p>
                  <div class="hero-actions">
                    <button
                      type="button"
                      class="btn primary"
                      disabled={!pl.tracks.length}
                      onClick={() => engine.playTracks(pl.tracks, 0)}
                    >
                      <Icon name="play" /> Play playlist
                    </button>
                    <button
                      type="button"
                      class="btn"
                      disabled={!pl.tracks.length}
                      onClick={() => {
                        engine.addToQueue(pl.tracks);
                        notify(`Added “${pl.name}” to the queue`);
                      }}
                    >
                      <Icon name="addQueue" /> Add playlist to queue
                    </button>
                    {mine && !editing && (
                      <button type="button" class="btn" onClick={() => setEditing(true)}>
                        Rename
                      </button>
                    )}
                    {mine && (
                      <label class="check">
                        <input
                          type="checkbox"
                          checked={pl.public}
                          disabled={busy}
                          onChange={(e) => {
                            const on = e.currentTarget.checked;
                            void run(
                              () => api.updatePlaylist(pl.id, { public: on }),
                              on ? 'The playlist is public' : 'The playlist is private',
                            );
                          }}
                        />
                        <span>Public</span>
                      </label>
                    )}
                    {mine && (
                      <button
                        type="button"
                        class="btn danger"
                        disabled={busy}
                        onClick={async () => {
                          if (!(await confirmAction(`Delete the playlist “${pl.name}”?`, 'Delete playlist')))
                            return;
                          if (await run(() => api.deletePlaylist(pl.id), `Deleted “${pl.name}”`))
                            navigate('/playlists');
                        }}
                      >
                        Delete playlist
                      </button>
                    )}
                  </div>
                </div>
              </header>
              {error ? <ErrorBox error={error} /> : null}
              {pl.tracks.length ? (
                <TrackList
                  tracks={pl.tracks}
                  showAlbum
                  label={`Tracks of ${pl.name}`}
                  extra={extra}
                  onTrackChange={(i, patch) =>
                    state.setData((d) => ({
                      ...d,
                      tracks: d.tracks.map((t, j): Track => (j === i ? { ...t, ...patch } : t)),
                    }))
                  }
                />
              ) : (
                <Empty>This playlist is empty. Use “Add to playlist” on any track.</Empty>
              )}
            </>
          );
        }}
      </Loaded>
    </div>
  );
}

function EditPlaylist({
  name: initialName,
  comment: initialComment,
  busy,
  save,
  cancel,
}: {
  name: string;
  comment: string;
  busy: boolean;
  save: (name: string, comment: string) => void;
  cancel: () => void;
}) {
  const [name, setName] = useState(initialName);
  const [comment, setComment] = useState(initialComment);
  return (
    <form
      class="inline-form"
      onSubmit={(e) => {
        e.preventDefault();
        if (name.trim()) save(name.trim(), comment);
      }}
    >
      <label>
        <span>Name</span>
        <input
          type="text"
          value={name}
          required
          maxLength={200}
          onInput={(e) => setName(e.currentTarget.value)}
        />
      </label>
      <label>
        <span>Comment</span>
        <input
          type="text"
          value={comment}
          maxLength={1000}
          onInput={(e) => setComment(e.currentTarget.value)}
        />
      </label>
      <button type="submit" class="btn primary" disabled={busy || !name.trim()}>
        Save
      </button>
      <button type="button" class="btn" onClick={cancel}>
        Cancel
      </button>
    </form>
  );
}

