// The player: the queue, two <audio> elements (the next track loads in the
// idle one so it starts the moment the current one ends), plays reported to
// the server, the queue saved to the server, and the Media Session.
import { api, sized, type Track } from './api';
import { setTrackTitle } from './hooks';
import { Store } from './store';

export type Repeat = 'off' | 'all' | 'one';

export interface QueueItem {
  key: number; // stable across reordering; a track may be queued twice
  track: Track;
}

export interface PlayerState {
  queue: QueueItem[];
  index: number; // -1: nothing loaded
  playing: boolean;
  buffering: boolean;
  duration: number;
  volume: number;
  muted: boolean;
  shuffle: boolean;
  repeat: Repeat;
  error: string;
}

// The position changes several times a second; it has its own store so only
// the seek bar and the lyrics redraw.
export const position = new Store<number>(0);

const VOLUME_KEY = 'tamberlo.volume';
const MODES_KEY = 'tamberlo.modes';

function savedVolume(): number {
  const v = Number(localStorage.getItem(VOLUME_KEY));
  return localStorage.getItem(VOLUME_KEY) !== null && v >= 0 && v <= 1 ? v : 1;
}

function savedModes(): { shuffle: boolean; repeat: Repeat } {
  try {
    const m = JSON.parse(localStorage.getItem(MODES_KEY) ?? '{}') as {
      shuffle?: unknown;
      repeat?: unknown;
    };
    const repeat = m.repeat === 'all' || m.repeat === 'one' ? m.repeat : 'off';
    return { shuffle: m.shuffle === true, repeat };
  } catch {
    return { shuffle: false, repeat: 'off' };
  }
}

export const player = new Store<PlayerState>({
  queue: [],
  index: -1,
  playing: false,
  buffering: false,
  duration: 0,
  volume: savedVolume(),
  muted: false,
  ...savedModes(),
  error: '',
});

const MIME: Record<string, string> = {
  mp3: 'audio/mpeg',
  flac: 'audio/flac',
  ogg: 'audio/ogg',
  oga: 'audio/ogg',
  opus: 'audio/ogg; codecs=opus',
  m4a: 'audio/mp4',
  mp4: 'audio/mp4',
  aac: 'audio/aac',
  wav: 'audio/wav',
  webm: 'audio/webm',
  wma: 'audio/x-ms-wma',
  ape: 'audio/ape',
  wv: 'audio/wavpack',
  aiff: 'audio/aiff',
  aif: 'audio/aiff',
  dsf: 'audio/dsf',
};

let nextKey = 1;
const item = (track: Track): QueueItem => ({ key: nextKey++, track });

function shuffled<T>(list: T[]): T[] {
  const out = list.slice();
  for (let i = out.length - 1; i > 0; i--) {
    const j = Math.floor(Math.random() * (i + 1));
    [out[i], out[j]] = [out[j], out[i]];
  }
  return out;
}

class Engine {
  private audio: [HTMLAudioElement, HTMLAudioElement] | null = null;
  private active = 0;
  private loadedKey = [0, 0]; // which queue item each element holds
  private unshuffled: QueueItem[] | null = null;
  private pendingSeek: number | null = null;
  // The current play of the current item, for now-playing and play counts.
  private play = { key: 0, announced: false, counted: false, listened: 0, last: 0 };
  private saveTimer = 0;
  private restoring = false;
  private started = false;

  // Made when first needed, not while the page starts.
  private get els(): [HTMLAudioElement, HTMLAudioElement] {
    if (!this.audio) {
      this.audio = [this.makeAudio(), this.makeAudio()];
      this.audio[0].dataset.active = 'true';
      this.applyVolume();
    }
    return this.audio;
  }

  private get el(): HTMLAudioElement {
    return this.els[this.active];
  }

  private makeAudio(): HTMLAudioElement {
    const el = document.createElement('audio');
    el.preload = 'auto';
    el.hidden = true;
    document.body.appendChild(el);
    const on = (type: string, fn: () => void) =>
      el.addEventListener(type, () => {
        if (el === this.el) fn();
      });
    on('play', () => player.update({ playing: true, error: '' }));
    on('pause', () => {
      if (!el.ended) player.update({ playing: false });
      this.persistSoon();
    });
    on('playing', () => {
      player.update({ buffering: false });
      this.announce();
    });
    on('waiting', () => player.update({ buffering: true }));
    on('canplay', () => player.update({ buffering: false }));
    on('loadedmetadata', () => {
      if (this.pendingSeek !== null) {
        el.currentTime = this.pendingSeek;
        this.pendingSeek = null;
      }
    });
    on('durationchange', () => {
      if (Number.isFinite(el.duration)) player.update({ duration: el.duration });
      this.positionState();
    });
    on('timeupdate', () => this.tick());
    on('seeked', () => this.positionState());
    on('ended', () => this.ended());
    on('error', () => this.failed());
    return el;
  }

  private state(): PlayerState {
    return player.get();
  }

  // ---- loading ----

  private streamUrl(track: Track): string {
    const mime = MIME[track.format];
    const probe = this.el;
    if (!mime || probe.canPlayType(mime) !== '') return track.stream_url;
    // A format this browser cannot decode is transcoded by the server.
    const format = probe.canPlayType('audio/ogg; codecs=opus') !== '' ? 'opus' : 'mp3';
    return `${track.stream_url}?format=${format}`;
  }

  private setSource(slot: number, it: QueueItem | null): void {
    const el = this.els[slot];
    if (!it) {
      if (this.loadedKey[slot] !== 0) {
        el.removeAttribute('src');
        el.load();
        this.loadedKey[slot] = 0;
      }
      return;
    }
    if (this.loadedKey[slot] === it.key) return;
    this.loadedKey[slot] = it.key;
    el.src = this.streamUrl(it.track);
  }

  // Makes queue item `index` the current one, starting at `at` seconds.
  private load(index: number, autoplay: boolean, at = 0): void {
    const s = this.state();
    const it = s.queue[index];
    if (!it) return;
    const old = this.el;
    const idle = this.els[1 - this.active];
    if (this.loadedKey[1 - this.active] === it.key && at === 0 && !idle.error) {
      // The next track is already buffered in the idle element.
      this.active = 1 - this.active;
    } else {
      this.setSource(this.active, it);
    }
    if (old !== this.el) {
      old.pause();
      delete old.dataset.active;
      this.el.dataset.active = 'true';
    }
    this.pendingSeek = null;
    if (at > 0) {
      if (this.el.readyState >= 1) this.el.currentTime = at;
      else this.pendingSeek = at;
    } else if (this.el.currentTime !== 0) {
      this.el.currentTime = 0;
    }
    this.newPlay(it.key);
    position.set(at);
    player.update({
      index,
      duration: this.el.duration && Number.isFinite(this.el.duration)
        ? this.el.duration
        : it.track.duration_sec,
      buffering: autoplay,
      error: '',
      playing: autoplay,
    });
    this.metadata(it.track);
    if (autoplay) this.start();
    this.preload(false);
    this.persistSoon();
  }

  private start(): void {
    this.started = true;
    for (const el of this.els) el.preload = 'auto';
    const el = this.el;
    el.play().catch((err: unknown) => {
      // A pause or a new source interrupting play() is not a failure.
      if (err instanceof DOMException && err.name === 'AbortError') return;
      if (el !== this.el) return;
      if (err instanceof DOMException && err.name === 'NotAllowedError') {
        // The browser wants a click first: the Play button is there for it.
        player.update({ playing: false, buffering: false });
        return;
      }
      this.failed();
    });
  }

  private nextIndex(): number {
    const s = this.state();
    if (s.index + 1 < s.queue.length) return s.index + 1;
    return s.repeat === 'all' && s.queue.length > 0 ? 0 : -1;
  }

  // Loads the next track into the idle element, once the current one is
  // under way so both do not compete for the network at its start.
  private preload(now: boolean): void {
    const s = this.state();
    const n = this.nextIndex();
    const next = n >= 0 && n !== s.index ? s.queue[n] : null;
    const idleSlot = 1 - this.active;
    if (!next) {
      this.setSource(idleSlot, null);
      return;
    }
    if (this.loadedKey[idleSlot] === next.key) return;
    if (now) this.setSource(idleSlot, next);
    else if (this.loadedKey[idleSlot] !== 0) this.setSource(idleSlot, null);
  }

  // ---- events ----

  private tick(): void {
    const el = this.el;
    const t = el.currentTime;
    position.set(t);
    const p = this.play;
    const delta = t - p.last;
    // Only time actually listened to counts: a seek jumps further.
    if (!el.paused && delta > 0 && delta < 2) p.listened += delta;
    p.last = t;
    const s = this.state();
    const track = s.queue[s.index]?.track;
    if (track && !p.counted) {
      const duration = Number.isFinite(el.duration) && el.duration > 0
        ? el.duration
        : track.duration_sec;
      const needed = duration > 0 ? Math.min(duration / 2, 240) : 240;
      if (p.listened >= needed) {
        p.counted = true;
        api.recordPlay(track.id).catch(() => {});
      }
    }
    const left = (Number.isFinite(el.duration) ? el.duration : 0) - t;
    if (!el.paused && (t > 3 || left < 20)) this.preload(true);
    if (!el.paused && Math.floor(t) % 15 === 0) this.positionState();
  }

  private newPlay(key: number): void {
    this.play = { key, announced: false, counted: false, listened: 0, last: 0 };
  }

  private announce(): void {
    const s = this.state();
    const track = s.queue[s.index]?.track;
    if (!track || this.play.announced) return;
    this.play.announced = true;
    api.nowPlaying(track.id).catch(() => {});
  }

  private ended(): void {
    const s = this.state();
    if (s.repeat === 'one') {
      this.newPlay(this.play.key);
      this.el.currentTime = 0;
      this.start();
      return;
    }
    const n = this.nextIndex();
    if (n >= 0) {
      this.load(n, true);
      return;
    }
    player.update({ playing: false, buffering: false });
    this.persistSoon();
  }

  private failed(): void {
    const s = this.state();
    const track = s.queue[s.index]?.track;
    if (!track || !this.el.getAttribute('src')) return;
    player.update({
      playing: false,
      buffering: false,
      error: `“${track.title}” could not be played.`,
    });
    // The stream may have failed because the session ended: asking who we
    // are sends the user back to sign-in if so.
    api.me().catch(() => {});
  }

  // ---- Media Session ----

  private metadata(track: Track): void {
    setTrackTitle(`${track.title} · ${track.artist_name}`);
    if (!('mediaSession' in navigator)) return;
    navigator.mediaSession.metadata = new MediaMetadata({
      title: track.title,
      artist: track.artist_name,
      album: track.album_title,
      artwork: track.cover_url
        ? [
            { src: sized(track.cover_url, 300)!, sizes: '300x300', type: 'image/jpeg' },
            { src: sized(track.cover_url, 600)!, sizes: '600x600', type: 'image/jpeg' },
          ]
        : [],
    });
  }

  private positionState(): void {
    if (!('mediaSession' in navigator) || !navigator.mediaSession.setPositionState) return;
    const el = this.el;
    if (!Number.isFinite(el.duration) || el.duration <= 0) return;
    try {
      navigator.mediaSession.setPositionState({
        duration: el.duration,
        position: Math.min(el.currentTime, el.duration),
        playbackRate: el.playbackRate || 1,
      });
    } catch {
      // Some browsers refuse a position during loading; the next update fixes it.
    }
  }

  installMediaSession(): void {
    if (!('mediaSession' in navigator)) return;
    const ms = navigator.mediaSession;
    const set = (action: MediaSessionAction, fn: MediaSessionActionHandler) => {
      try {
        ms.setActionHandler(action, fn);
      } catch {
        // An action this browser does not know.
      }
    };
    set('play', () => this.resume());
    set('pause', () => this.pause());
    set('stop', () => this.pause());
    set('previoustrack', () => this.previous());
    set('nexttrack', () => this.next());
    set('seekbackward', (d) => this.seekBy(-(d.seekOffset ?? 10)));
    set('seekforward', (d) => this.seekBy(d.seekOffset ?? 10));
    set('seekto', (d) => {
      if (d.seekTime !== undefined) this.seek(d.seekTime);
    });
    player.subscribe(() => {
      ms.playbackState = player.get().index < 0 ? 'none' : player.get().playing ? 'playing' : 'paused';
    });
  }

  // ---- controls ----

  resume(): void {
    const s = this.state();
    if (s.index < 0) {
      if (s.queue.length) this.load(0, true);
      return;
    }
    if (!this.el.getAttribute('src')) {
      this.load(s.index, true, position.get());
      return;
    }
    if (this.el.ended) this.el.currentTime = 0;
    player.update({ playing: true, error: '' });
    this.start();
  }

  pause(): void {
    this.el.pause();
    player.update({ playing: false });
  }

  toggle(): void {
    if (this.state().playing) this.pause();
    else this.resume();
  }

  next(): void {
    const n = this.nextIndex();
    if (n >= 0) this.load(n, true);
  }

  previous(): void {
    const s = this.state();
    if (this.el.currentTime > 3 || s.queue.length === 0) {
      this.seek(0);
      return;
    }
    if (s.index > 0) this.load(s.index - 1, true);
    else if (s.repeat === 'all') this.load(s.queue.length - 1, true);
    else this.seek(0);
  }

  seek(t: number): void {
    const el = this.el;
    const d = Number.isFinite(el.duration) ? el.duration : this.state().duration;
    const to = Math.max(0, d > 0 ? Math.min(t, d - 0.25) : t);
    if (el.readyState >= 1) el.currentTime = to;
    else this.pendingSeek = to;
    this.play.last = to;
    position.set(to);
  }

  seekBy(dt: number): void {
    if (this.state().index >= 0) this.seek(this.el.currentTime + dt);
  }

  setVolume(v: number): void {
    const volume = Math.min(1, Math.max(0, v));
    localStorage.setItem(VOLUME_KEY, String(volume));
    player.update({ volume, muted: volume === 0 ? this.state().muted : false });
    this.applyVolume();
  }

  toggleMute(): void {
    player.update({ muted: !this.state().muted });
    this.applyVolume();
  }

  private applyVolume(): void {
    const s = this.state();
    for (const el of this.els) {
      el.volume = s.volume;
      el.muted = s.muted;
    }
  }

  private saveModes(): void {
    const { shuffle, repeat } = this.state();
    localStorage.setItem(MODES_KEY, JSON.stringify({ shuffle, repeat }));
  }

  cycleRepeat(): void {
    const order: Repeat[] = ['off', 'all', 'one'];
    const repeat = order[(order.indexOf(this.state().repeat) + 1) % order.length];
    player.update({ repeat });
    this.saveModes();
    this.preload(this.el.currentTime > 3);
  }

  toggleShuffle(): void {
    const s = this.state();
    if (!s.shuffle) {
      this.unshuffled = s.queue.slice();
      const current = s.queue[s.index];
      const rest = s.queue.filter((_, i) => i !== s.index);
      const queue = current ? [current, ...shuffled(rest)] : shuffled(rest);
      player.update({ shuffle: true, queue, index: current ? 0 : -1 });
    } else {
      const current = s.queue[s.index];
      const present = new Set(s.queue.map((q) => q.key));
      const base = (this.unshuffled ?? []).filter((q) => present.has(q.key));
      const known = new Set(base.map((q) => q.key));
      const queue = [...base, ...s.queue.filter((q) => !known.has(q.key))];
      this.unshuffled = null;
      player.update({
        shuffle: false,
        queue,
        index: current ? queue.findIndex((q) => q.key === current.key) : -1,
      });
    }
    this.saveModes();
    this.queueChanged();
  }

  // ---- the queue ----

  playTracks(tracks: Track[], start = 0): void {
    if (!tracks.length) return;
    const items = tracks.map(item);
    const s = this.state();
    if (s.shuffle) {
      this.unshuffled = items.slice();
      const first = items[start];
      const rest = items.filter((_, i) => i !== start);
      player.update({ queue: [first, ...shuffled(rest)] });
      this.load(0, true);
    } else {
      this.unshuffled = null;
      player.update({ queue: items });
      this.load(start, true);
    }
  }

  playNext(tracks: Track[]): void {
    const s = this.state();
    const items = tracks.map(item);
    const at = s.index + 1;
    const queue = [...s.queue.slice(0, at), ...items, ...s.queue.slice(at)];
    if (this.unshuffled) {
      const current = s.queue[s.index];
      const u = current ? this.unshuffled.findIndex((q) => q.key === current.key) + 1 : 0;
      this.unshuffled.splice(u, 0, ...items);
    }
    player.update({ queue });
    this.afterAdd();
  }

  addToQueue(tracks: Track[]): void {
    const items = tracks.map(item);
    this.unshuffled?.push(...items);
    player.update({ queue: [...this.state().queue, ...items] });
    this.afterAdd();
  }

  private afterAdd(): void {
    const s = this.state();
    if (s.index < 0 && s.queue.length) {
      // Something to play now: the Play button starts it.
      player.update({ index: 0 });
      this.setSource(this.active, s.queue[0]);
      this.newPlay(s.queue[0].key);
      this.metadata(s.queue[0].track);
    }
    this.queueChanged();
  }

  jumpTo(index: number): void {
    if (index >= 0 && index < this.state().queue.length) this.load(index, true);
  }

  move(from: number, to: number): void {
    const s = this.state();
    if (from === to || from < 0 || to < 0 || from >= s.queue.length || to >= s.queue.length)
      return;
    const queue = s.queue.slice();
    const [moved] = queue.splice(from, 1);
    queue.splice(to, 0, moved);
    const current = s.queue[s.index];
    player.update({ queue, index: current ? queue.indexOf(current) : -1 });
    this.queueChanged();
  }

  remove(index: number): void {
    const s = this.state();
    const gone = s.queue[index];
    if (!gone) return;
    const queue = s.queue.filter((_, i) => i !== index);
    if (this.unshuffled) this.unshuffled = this.unshuffled.filter((q) => q.key !== gone.key);
    if (index === s.index) {
      // The playing track leaves: the one after it takes its place.
      const wasPlaying = s.playing;
      player.update({ queue });
      if (queue.length === 0) {
        this.clear();
        return;
      }
      this.load(Math.min(index, queue.length - 1), wasPlaying);
      return;
    }
    player.update({ queue, index: index < s.index ? s.index - 1 : s.index });
    this.queueChanged();
  }

  clear(): void {
    for (let slot = 0; slot < 2; slot++) {
      this.els[slot].pause();
      this.setSource(slot, null);
    }
    this.unshuffled = null;
    position.set(0);
    player.update({ queue: [], index: -1, playing: false, buffering: false, duration: 0, error: '' });
    setTrackTitle('');
    if ('mediaSession' in navigator) navigator.mediaSession.metadata = null;
    this.persistSoon();
  }

  private queueChanged(): void {
    this.preload(this.el.currentTime > 3);
    this.persistSoon();
  }

  // ---- saved on the server ----

  private persistSoon(): void {
    if (this.restoring) return;
    clearTimeout(this.saveTimer);
    this.saveTimer = window.setTimeout(() => this.persist(false), 1500);
  }

  private body() {
    const s = this.state();
    return {
      track_ids: s.queue.map((q) => q.track.id),
      current_index: Math.max(0, s.index),
      position_ms: Math.round(position.get() * 1000),
    };
  }

  persist(leaving: boolean): Promise<void> {
    clearTimeout(this.saveTimer);
    return api.saveQueue(this.body(), leaving).catch(() => {});
  }

  async restore(): Promise<void> {
    let saved;
    try {
      saved = await api.queue();
    } catch {
      // No saved queue to restore is not worth an error on screen.
      return;
    }
    // Something queued meanwhile wins over the saved queue.
    if (!saved.tracks.length || this.state().queue.length) return;
    this.restoring = true;
    try {
      const items = saved.tracks.map(item);
      const index = Math.min(Math.max(saved.current_index, 0), items.length - 1);
      player.update({ queue: items, index });
      const at = saved.position_ms / 1000;
      // Loaded paused at the saved place; metadata only until Play.
      this.el.preload = 'metadata';
      this.setSource(this.active, items[index]);
      this.pendingSeek = at > 0 ? at : null;
      this.newPlay(items[index].key);
      position.set(at);
      player.update({ duration: items[index].track.duration_sec });
      this.metadata(items[index].track);
    } finally {
      this.restoring = false;
    }
  }

  // Signing out: nothing of this user's stays loaded.
  reset(): void {
    clearTimeout(this.saveTimer);
    this.restoring = true;
    this.clear();
    this.restoring = false;
    this.started = false;
    clearTimeout(this.saveTimer);
  }

  hasStarted(): boolean {
    return this.started;
  }
}

export const engine = new Engine();

window.addEventListener('pagehide', () => {
  if (player.get().queue.length || engine.hasStarted()) void engine.persist(true);
});
