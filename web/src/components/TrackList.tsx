// A list of tracks with the actions every track list offers: play from
// here, favourite, rate, play next, add to queue, add to playlist.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import type { Track } from '../api';
import { duration, longDuration, plural } from '../format';
import { engine, player } from '../player';
import { useStore } from '../store';
import { choosePlaylistFor, notify } from '../ui';
import { Favourite, Rating } from './common';
import { Icon } from './icons';

interface Props {
  tracks: Track[];
  // Album pages number by track number and split by disc; other lists count.
  albumView?: boolean;
  showAlbum?: boolean;
  // Actions of the screen itself (a playlist's reordering) after the others.
  extra?: (index: number) => ComponentChildren;
  label: string;
  onTrackChange?: (index: number, patch: Partial<Track>) => void;
}

export function TrackList({ tracks, albumView, showAlbum, extra, label, onTrackChange }: Props) {
  const state = useStore(player);
  const currentId = state.queue[state.index]?.track.id;

  const rows = (from: number, to: number) =>
    tracks.slice(from, to).map((t, j) => {
      const i = from + j;
      return (
        <TrackRow
          key={`${t.id}-${i}`}
          track={t}
          number={albumView && t.track_number ? t.track_number : i + 1}
          current={t.id === currentId}
          playing={t.id === currentId && state.playing}
          showAlbum={showAlbum}
          showArtist={!albumView || t.artist_name !== t.album_artist_name}
          onPlay={() => engine.playTracks(tracks, i)}
          onChange={(patch) => onTrackChange?.(i, patch)}
          extra={extra?.(i)}
        />
      );
    });

  if (albumView) {
    const discs = new Map<number, number[]>();
    tracks.forEach((t, i) => {
      const d = t.disc_number ?? 1;
      if (!discs.has(d)) discs.set(d, []);
      discs.get(d)!.push(i);
    });
    if (discs.size > 1) {
      return (
        <div class="discs">
          {[...discs.entries()].map(([disc, idx]) => {
            const secs = idx.reduce((sum, i) => sum + tracks[i].duration_sec, 0);
            return (
              <section key={disc} aria-label={`Disc ${disc}`}>
                <h3 class="disc-title">
                  Disc {disc}
                  <span class="muted">
                    {' '}
                    · {plural(idx.length, 'track')} · {longDuration(secs)}
                  </span>
                </h3>
                <ol class="tracks" aria-label={`${label}, disc ${disc}`}>
                  {rows(idx[0], idx[idx.length - 1] + 1)}
                </ol>
              </section>
            );
          })}
        </div>
      );
    }
  }
  return (
    <ol class="tracks" aria-label={label}>
      {rows(0, tracks.length)}
    </ol>
  );
}

export function TrackActions({ track }: { track: Track }) {
  return (
    <>
      <button
        type="button"
        class="icon-btn"
        aria-label="Play next"
        title="Play next"
        onClick={() => {
          engine.playNext([track]);
          notify(`“${track.title}” plays next`);
        }}
      >
        <Icon name="playNext" />
      </button>
      <button
        type="button"
        class="icon-btn"
        aria-label="Add to queue"
        title="Add to queue"
        onClick={() => {
          engine.addToQueue([track]);
          notify(`Added “${track.title}” to the queue`);
        }}
      >
        <Icon name="addQueue" />
      </button>
      <button
        type="button"
        class="icon-btn"
        aria-label="Add to playlist"
        title="Add to playlist"
        onClick={() => choosePlaylistFor([track])}
      >
        <Icon name="playlistAdd" />
      </button>
    </>
  );
}

function TrackRow({
  track,
  number,
  current,
  playing,
  showAlbum,
  showArtist,
  onPlay,
  onChange,
  extra,
}: {
  track: Track;
  number: number;
  current: boolean;
  playing: boolean;
  showAlbum?: boolean;
  showArtist: boolean;
  onPlay: () => void;
  onChange: (patch: Partial<Track>) => void;
  extra?: ComponentChildren;
}) {
  const [open, setOpen] = useState(false);
  return (
    <li class={`track${current ? ' current' : ''}${open ? ' open' : ''}`}>
      <span class="num" aria-hidden="true">
        {playing ? <span class="eq" /> : number}
      </span>
      <div class="track-main">
        <button
          type="button"
          class="title-btn"
          aria-label={`Play ${track.title}`}
          aria-current={current ? 'true' : undefined}
          onClick={onPlay}
        >
          {track.title}
        </button>
        {(showArtist || showAlbum) && (
          <span class="sub">
            {showArtist && <a href={`/artists/${track.artist_id}`}>{track.artist_name}</a>}
            {showArtist && showAlbum && ' · '}
            {showAlbum && <a href={`/albums/${track.album_id}`}>{track.album_title}</a>}
          </span>
        )}
      </div>
      <span class="dur">
        <span class="visually-hidden">Duration </span>
        {duration(track.duration_sec)}
      </span>
      <button
        type="button"
        class="icon-btn more-btn"
        aria-label={`More actions for ${track.title}`}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <Icon name="more" />
      </button>
      <div class="track-actions">
        <Favourite
          kind="tracks"
          id={track.id}
          starred={track.starred}
          onChange={(starred) => onChange({ starred })}
        />
        <Rating
          kind="tracks"
          id={track.id}
          rating={track.rating}
          onChange={(rating) => onChange({ rating })}
        />
        <TrackActions track={track} />
        {extra}
      </div>
    </li>
  );
}
