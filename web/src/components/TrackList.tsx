// A list of tracks with the actions every track list offers: play from
// here, favourite, rate, play next, add to queue, add to playlist.
import { Component, type ComponentChildren } from 'preact';
import type { Track } from '../api';
import { duration, longDuration, plural } from '../format';
import { engine, player } from '../player';
import { Store, useSelect, useStore } from '../store';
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

// Narrower than this the actions of a track open under its row with "More
// actions" (see styles.css), so rows leave them out until then.
const narrowQuery = window.matchMedia('(max-width: 1100px)');
const narrowScreen = new Store(narrowQuery.matches);
narrowQuery.addEventListener('change', (e) => narrowScreen.set(e.matches));

export function TrackList({ tracks, albumView, showAlbum, extra, label, onTrackChange }: Props) {
  // Only what rows show of the player: a change elsewhere in it (buffering,
  // volume, the queue) redraws nothing here.
  const currentId = useSelect(player, (s) => s.queue[s.index]?.track.id);
  const playing = useSelect(player, (s) => s.playing);
  const narrow = useStore(narrowScreen);

  const rows = (from: number, to: number) => {
    const out = [];
    for (let i = from; i < to; i++) {
      const t = tracks[i];
      const current = t.id === currentId;
      out.push(
        <TrackRow
          key={`${t.id}-${i}`}
          track={t}
          tracks={tracks}
          index={i}
          number={albumView && t.track_number ? t.track_number : i + 1}
          current={current}
          playing={current && playing}
          showAlbum={showAlbum}
          showArtist={!albumView || t.artist_name !== t.album_artist_name}
          collapsed={narrow}
          onChange={onTrackChange}
          extra={extra?.(i)}
        />,
      );
    }
    return out;
  };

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

interface RowProps {
  track: Track;
  tracks: Track[]; // the list, played from this row on
  index: number;
  number: number;
  current: boolean;
  playing: boolean;
  showAlbum?: boolean;
  showArtist: boolean;
  // Actions hidden until "More actions" opens them are not drawn until then.
  collapsed: boolean;
  onChange?: (index: number, patch: Partial<Track>) => void;
  extra?: ComponentChildren;
}

// A class so that a row redraws only when its own props change: a list
// redraws when the playing track changes, its hundred rows need not.
class TrackRow extends Component<RowProps, { open: boolean }> {
  state = { open: false };

  shouldComponentUpdate(next: RowProps, state: { open: boolean }): boolean {
    if (state.open !== this.state.open) return true;
    const prev = this.props as unknown as Record<string, unknown>;
    const now = next as unknown as Record<string, unknown>;
    for (const k in now) if (now[k] !== prev[k]) return true;
    for (const k in prev) if (!(k in now)) return true;
    return false;
  }

  private play = () => engine.playTracks(this.props.tracks, this.props.index);
  private toggle = () => this.setState({ open: !this.state.open });
  private starred = (starred: boolean) => this.props.onChange?.(this.props.index, { starred });
  private rated = (rating: number) => this.props.onChange?.(this.props.index, { rating });

  render() {
    const { track, number, current, playing, showAlbum, showArtist, collapsed, extra } = this.props;
    const { open } = this.state;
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
            onClick={this.play}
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
          onClick={this.toggle}
        />
        {(open || !collapsed) && (
          <div class="track-actions">
            <Favourite kind="tracks" id={track.id} starred={track.starred} onChange={this.starred} />
            <Rating kind="tracks" id={track.id} rating={track.rating} onChange={this.rated} />
            <TrackActions track={track} />
            {extra}
          </div>
        )}
      </li>
    );
  }
}
