// The player bar at the foot of every screen and its two panels: the queue
// and the lyrics of what plays.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, sized, type Lyrics } from '../api';
import { duration, plural } from '../format';
import { engine, player, position } from '../player';
import { useStore } from '../store';
import { choosePlaylistFor, confirmAction, notify } from '../ui';
import { Cover, Favourite } from './common';
import { Icon } from './icons';

export type Panel = 'queue' | 'lyrics' | null;

const lyricsCache = new Map<string, Lyrics | null>();

// The current track's lyrics, when it has any lines.
function useLyrics(trackId: string | undefined): Lyrics | null {
  const [lyrics, setLyrics] = useState<Lyrics | null>(null);
  useEffect(() => {
    if (!trackId) {
      setLyrics(null);
      return;
    }
    if (lyricsCache.has(trackId)) {
      setLyrics(lyricsCache.get(trackId) ?? null);
      return;
    }
    setLyrics(null);
    const ctl = new AbortController();
    api.lyrics(trackId, ctl.signal).then(
      (l) => {
        const found = l.lines.length ? l : null;
        lyricsCache.set(trackId, found);
        if (!ctl.signal.aborted) setLyrics(found);
      },
      () => {
        // No lyrics button is the answer to lyrics that cannot be read.
      },
    );
    return () => ctl.abort();
  }, [trackId]);
  return lyrics;
}

function SeekBar() {
  const t = useStore(position);
  const { duration: total, index } = useStore(player);
  const [drag, setDrag] = useState<number | null>(null);
  const shown = drag ?? t;
  const max = total > 0 ? Math.floor(total) : 0;
  const pct = max > 0 ? Math.min(100, (shown / max) * 100) : 0;
  return (
    <div class="seek">
      <span class="time" aria-hidden="true">
        {duration(shown)}
      </span>
      <input
        type="range"
        class="slider"
        aria-label="Seek"
        min={0}
        max={max}
        step={1}
        value={Math.floor(shown)}
        disabled={index < 0}
        aria-valuetext={`${duration(shown)} of ${duration(total)}`}
        style={{ '--fill': `${pct}%` }}
        onInput={(e) => setDrag(Number(e.currentTarget.value))}
        onChange={(e) => {
          engine.seek(Number(e.currentTarget.value));
          setDrag(null);
        }}
      />
      <span class="time" aria-hidden="true">
        {duration(total)}
      </span>
    </div>
  );
}

function Volume() {
  const { volume, muted } = useStore(player);
  const pct = Math.round(volume * 100);
  const silent = muted || volume === 0;
  return (
    <div class="volume">
      <button
        type="button"
        class="icon-btn"
        aria-label={muted ? 'Unmute' : 'Mute'}
        title={muted ? 'Unmute' : 'Mute'}
        onClick={() => engine.toggleMute()}
      >
        <Icon name={silent ? 'muted' : 'volume'} />
      </button>
      <input
        type="range"
        class="slider"
        aria-label="Volume"
        min={0}
        max={100}
        step={5}
        value={muted ? 0 : pct}
        aria-valuetext={muted ? 'muted' : `${pct}%`}
        style={{ '--fill': `${muted ? 0 : pct}%` }}
        onInput={(e) => engine.setVolume(Number(e.currentTarget.value) / 100)}
      />
    </div>
  );
}

export function PlayerBar({ panel, setPanel }: { panel: Panel; setPanel: (p: Panel) => void }) {
  const s = useStore(player);
  const track = s.queue[s.index]?.track;
  const lyrics = useLyrics(track?.id);
  const idle = s.queue.length === 0;
  useEffect(() => {
    if (panel === 'lyrics' && !lyrics) setPanel(null);
  }, [panel, lyrics]);
  const repeatText = { off: 'Repeat: off', all: 'Repeat: all tracks', one: 'Repeat: this track' }[
    s.repeat
  ];
  return (
    <section class="player" aria-label="Player">
      <div class="now">
        {track ? (
          <>
            <Cover src={sized(track.cover_url, 96)} size={48} />
            <a class="now-text" href={`/albums/${track.album_id}`} title={track.album_title}>
              <span class="now-title">{track.title}</span>
              <span class="now-artist">{track.artist_name}</span>
            </a>
            <Favourite kind="tracks" id={track.id} starred={track.starred} />
          </>
        ) : (
          <span class="muted">Nothing playing</span>
        )}
      </div>
      <div class="transport">
        <div class="buttons">
          <button
            type="button"
            class={`icon-btn toggle${s.shuffle ? ' on' : ''}`}
            aria-label="Shuffle"
            aria-pressed={s.shuffle}
            title={s.shuffle ? 'Shuffle: on' : 'Shuffle: off'}
            onClick={() => engine.toggleShuffle()}
          >
            <Icon name="shuffle" />
          </button>
          <button
            type="button"
            class="icon-btn"
            aria-label="Previous"
            title="Previous"
            disabled={idle}
            onClick={() => engine.previous()}
          >
            <Icon name="previous" />
          </button>
          <button
            type="button"
            class={`icon-btn play-btn${s.buffering && s.playing ? ' busy' : ''}`}
            aria-label={s.playing ? 'Pause' : 'Play'}
            title={s.playing ? 'Pause (space)' : 'Play (space)'}
            disabled={idle}
            onClick={() => engine.toggle()}
          >
            <Icon name={s.playing ? 'pause' : 'play'} />
          </button>
          <button
            type="button"
            class="icon-btn"
            aria-label="Next"
            title="Next"
            disabled={idle}
            onClick={() => engine.next()}
          >
            <Icon name="next" />
          </button>
          <button
            type="button"
            class={`icon-btn toggle${s.repeat !== 'off' ? ' on' : ''}`}
            aria-label="Repeat"
            aria-pressed={s.repeat !== 'off'}
            aria-description={repeatText}
            title={repeatText}
            onClick={() => engine.cycleRepeat()}
          >
            <Icon name="repeat" />
            {s.repeat === 'one' && (
              <span class="badge" aria-hidden="true">
                1
              </span>
            )}
          </button>
        </div>
        <SeekBar />
      </div>
      <div class="extras">
        <Volume />
        {lyrics && (
          <button
            type="button"
            class={`icon-btn toggle${panel === 'lyrics' ? ' on' : ''}`}
            aria-label="Lyrics"
            aria-expanded={panel === 'lyrics'}
            aria-controls="side-panel"
            title="Lyrics"
            onClick={() => setPanel(panel === 'lyrics' ? null : 'lyrics')}
          >
            <Icon name="lyrics" />
          </button>
        )}
        <button
          type="button"
          class={`icon-btn toggle${panel === 'queue' ? ' on' : ''}`}
          aria-label="Queue"
          aria-expanded={panel === 'queue'}
          aria-controls="side-panel"
          title="Queue"
          onClick={() => setPanel(panel === 'queue' ? null : 'queue')}
        >
          <Icon name="queue" />
          {s.queue.length > 0 && (
            <span class="badge" aria-hidden="true">
              {s.queue.length > 99 ? '99+' : s.queue.length}
            </span>
          )}
        </button>
      </div>
      {s.error && (
        <p class="player-error" role="alert">
          {s.error}
        </p>
      )}
      {lyrics && panel === 'lyrics' && track && (
        <LyricsPanel lyrics={lyrics} title={track.title} close={() => setPanel(null)} />
      )}
    </section>
  );
}

export function QueuePanel({ close }: { close: () => void }) {
  const s = useStore(player);
  const [dragFrom, setDragFrom] = useState<number | null>(null);
  const [dragOver, setDragOver] = useState<number | null>(null);
  const list = useRef<HTMLOListElement>(null);
  // After a move by keyboard the focus follows the item to its new place.
  const refocus = useRef<{ key: number; act: string } | null>(null);
  useEffect(() => {
    const want = refocus.current;
    if (!want || !list.current) return;
    refocus.current = null;
    const btn = list.current.querySelector<HTMLButtonElement>(
      `[data-key="${want.key}"] [data-act="${want.act}"]`,
    );
    (btn && !btn.disabled
      ? btn
      : list.current.querySelector<HTMLButtonElement>(`[data-key="${want.key}"] .title-btn`)
    )?.focus();
  });

  const move = (from: number, to: number, act?: string) => {
    const it = s.queue[from];
    if (!it || to < 0 || to >= s.queue.length) return;
    if (act) refocus.current = { key: it.key, act };
    engine.move(from, to);
    notify(`Moved “${it.track.title}” to position ${to + 1} of ${s.queue.length}`);
  };

  const clear = async () => {
    if (await confirmAction('Remove every track from the queue?', 'Clear queue')) {
      engine.clear();
      notify('Queue cleared');
    }
  };

  return (
    <aside class="side-panel" id="side-panel" aria-labelledby="queue-title">
      <div class="panel-head">
        <h2 id="queue-title">Queue</h2>
        <span class="muted">{s.queue.length ? plural(s.queue.length, 'track') : ''}</span>
        <button type="button" class="btn" disabled={!s.queue.length} onClick={clear}>
          Clear queue
        </button>
        <button type="button" class="icon-btn" aria-label="Close queue" onClick={close}>
          <Icon name="close" />
        </button>
      </div>
      {s.queue.length === 0 ? (
        <p class="empty">The queue is empty. Use “Add to queue” or “Play next” on any track.</p>
      ) : (
        <ol class="queue" ref={list} aria-label="Queued tracks">
          {s.queue.map((it, i) => (
            <li
              key={it.key}
              data-key={it.key}
              class={`queue-item${i === s.index ? ' current' : ''}${
                dragOver === i && dragFrom !== null && dragFrom !== i
                  ? dragFrom < i
                    ? ' drop-after'
                    : ' drop-before'
                  : ''
              }`}
              draggable
              onDragStart={(e) => {
                setDragFrom(i);
                e.dataTransfer?.setData('text/plain', String(it.key));
                if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
              }}
              onDragOver={(e) => {
                if (dragFrom === null) return;
                e.preventDefault();
                if (dragOver !== i) setDragOver(i);
              }}
              onDrop={(e) => {
                e.preventDefault();
                if (dragFrom !== null) move(dragFrom, i);
                setDragFrom(null);
                setDragOver(null);
              }}
              onDragEnd={() => {
                setDragFrom(null);
                setDragOver(null);
              }}
            >
              <span class="drag" aria-hidden="true" title="Drag to reorder">
                <Icon name="drag" />
              </span>
              <div class="track-main">
                <button
                  type="button"
                  class="title-btn"
                  aria-label={`Play ${it.track.title}`}
                  aria-current={i === s.index ? 'true' : undefined}
                  onClick={() => engine.jumpTo(i)}
                >
                  {it.track.title}
                </button>
                <span class="sub">
                  {it.track.artist_name} · {duration(it.track.duration_sec)}
                </span>
              </div>
              <div class="queue-actions">
                <button
                  type="button"
                  class="icon-btn"
                  aria-label="Move up"
                  title="Move up"
                  data-act="up"
                  disabled={i === 0}
                  onClick={() => move(i, i - 1, 'up')}
                >
                  <Icon name="up" />
                </button>
                <button
                  type="button"
                  class="icon-btn"
                  aria-label="Move down"
                  title="Move down"
                  data-act="down"
                  disabled={i === s.queue.length - 1}
                  onClick={() => move(i, i + 1, 'down')}
                >
                  <Icon name="down" />
                </button>
                <button
                  type="button"
                  class="icon-btn"
                  aria-label="Add to playlist"
                  title="Add to playlist"
                  onClick={() => choosePlaylistFor([it.track])}
                >
                  <Icon name="playlistAdd" />
                </button>
                <button
                  type="button"
                  class="icon-btn"
                  aria-label="Remove"
                  title="Remove from the queue"
                  onClick={() => {
                    const next = s.queue[i + 1] ?? s.queue[i - 1];
                    if (next) refocus.current = { key: next.key, act: 'remove' };
                    engine.remove(i);
                    notify(`Removed “${it.track.title}” from the queue`);
                  }}
                  data-act="remove"
                >
                  <Icon name="close" />
                </button>
              </div>
            </li>
          ))}
        </ol>
      )}
    </aside>
  );
}

function LyricsPanel({
  lyrics,
  title,
  close,
}: {
  lyrics: Lyrics;
  title: string;
  close: () => void;
}) {
  const t = useStore(position);
  const box = useRef<HTMLDivElement>(null);
  let current = -1;
  if (lyrics.synced) {
    const ms = t * 1000;
    for (let i = 0; i < lyrics.lines.length; i++) {
      if ((lyrics.lines[i].start_ms ?? 0) <= ms) current = i;
      else break;
    }
  }
  useEffect(() => {
    const el = box.current;
    const line = el?.querySelector<HTMLElement>('.line.current');
    if (!el || !line) return;
    // Keep the sung line in the middle of the panel, without moving the page.
    const target = line.offsetTop - el.clientHeight / 2 + line.offsetHeight / 2;
    el.scrollTo({ top: Math.max(0, target), behavior: 'smooth' });
  }, [current]);
  return (
    <aside class="side-panel lyrics-panel" id="side-panel" aria-labelledby="lyrics-title">
      <div class="panel-head">
        <h2 id="lyrics-title">Lyrics</h2>
        <span class="muted">{title}</span>
        <button type="button" class="icon-btn" aria-label="Close lyrics" onClick={close}>
          <Icon name="close" />
        </button>
      </div>
      <div class="lyrics" ref={box}>
        {lyrics.lines.map((l, i) =>
          lyrics.synced ? (
            <button
              type="button"
              key={i}
              class={`line${i === current ? ' current' : ''}`}
              aria-current={i === current ? 'true' : undefined}
              onClick={() => engine.seek((l.start_ms ?? 0) / 1000)}
            >
              {l.text || '♪'}
            </button>
          ) : (
            <p key={i} class="line">
              {l.text || '\u00a0'}
            </p>
          ),
        )}
      </div>
    </aside>
  );
}
