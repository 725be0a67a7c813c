// The native JSON API under /api: its shapes and one request helper that
// every screen goes through, so errors are read and reported one way.

export interface User {
  id: string;
  username: string;
  is_admin: boolean;
  can_stream: boolean;
  can_download: boolean;
  can_change_password: boolean;
  can_scrobble: boolean;
  created_at: string;
}

export interface Artist {
  id: string;
  name: string;
  album_count: number;
  starred: boolean;
  rating: number;
  // Only when the artist has a picture.
  image_url?: string;
}

export interface Album {
  id: string;
  title: string;
  artist_id: string;
  artist_name: string;
  year?: number;
  track_count: number;
  duration_sec: number;
  // Only when the album has a cover.
  cover_url?: string;
  starred: boolean;
  rating: number;
  play_count: number;
  last_played_at?: string;
  album_artist_id: string;
  album_artist_name: string;
  genres: string[];
  is_compilation: boolean;
}

export interface Track {
  id: string;
  title: string;
  album_id: string;
  album_title: string;
  artist_id: string;
  artist_name: string;
  track_number?: number;
  disc_number?: number;
  disc_total?: number;
  duration_sec: number;
  stream_url: string;
  starred: boolean;
  rating: number;
  play_count: number;
  last_played_at?: string;
  album_artist_name: string;
  genres: string[];
  bit_rate?: number;
  format: string;
  // Its album's cover, only when there is one.
  cover_url?: string;
}

export interface Page<T> {
  items: T[];
  total: number;
  limit: number;
  offset: number;
}

export interface ArtistDetail extends Artist {
  albums: Album[];
}

export interface AlbumDetail extends Album {
  tracks: Track[];
}

export interface SearchResult {
  artists: Page<Artist>;
  albums: Page<Album>;
  tracks: Page<Track>;
}

export interface Playlist {
  id: string;
  name: string;
  comment: string;
  public: boolean;
  owner: string;
  song_count: number;
  duration_sec: number;
  created_at: string;
  changed_at: string;
}

export interface PlaylistDetail extends Playlist {
  tracks: Track[];
}

export interface SavedQueue {
  tracks: Track[];
  current_index: number;
  position_ms: number;
  changed_at?: string;
  changed_by: string;
}

export interface Lyrics {
  synced: boolean;
  lines: { start_ms?: number; text: string }[];
}

export interface Session {
  id: string;
  user_agent: string;
  created_at: string;
  last_seen_at: string;
  current: boolean;
}

export interface ScanStats {
  scanned: number;
  added: number;
  updated: number;
  skipped: number;
  errored: number;
  removed: number;
}

export interface LibraryStats {
  artists: number;
  albums: number;
  tracks: number;
  duration_sec: number;
  size_bytes: number;
}

export interface ArtistLetter {
  letter: string;
  offset: number;
  count: number;
}

export type Permissions = Pick<
  User,
  'is_admin' | 'can_stream' | 'can_download' | 'can_change_password' | 'can_scrobble'
>;

export type ItemKind = 'tracks' | 'albums' | 'artists';

export type AlbumListName =
  | 'recently_added'
  | 'recently_played'
  | 'most_played'
  | 'starred'
  | 'top_rated'
  | 'random'
  | 'by_name'
  | 'by_artist'
  | 'by_year';

// A refusal from the server, with its own words when it gave any.
export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

// The server could not be reached at all.
export class NetworkError extends Error {
  constructor() {
    super('The server cannot be reached. Check your connection and try again.');
  }
}

let onSessionEnded: () => void = () => {};

// Called on any 401 that means the session is gone (not a wrong password).
export function setSessionEndedHandler(fn: () => void): void {
  onSessionEnded = fn;
}

async function readError(res: Response): Promise<ApiError> {
  const text = await res.text().catch(() => '');
  let code = '';
  let message = text.trim();
  try {
    const body = JSON.parse(text) as { error?: unknown };
    if (body && typeof body.error === 'object' && body.error) {
      const e = body.error as { code?: string; message?: string };
      code = e.code ?? '';
      message = e.message ?? message;
    } else if (typeof body.error === 'string') {
      message = body.error;
    }
  } catch {
    // Guards answer plain text; keep it as the message.
  }
  if (!message) message = `${res.status} ${res.statusText}`.trim();
  return new ApiError(res.status, code || String(res.status), message);
}

interface RequestOptions {
  // A 401 here is an answer to show, not the end of the session.
  expectUnauthorized?: boolean;
  signal?: AbortSignal;
  keepalive?: boolean;
}

export async function request<T>(
  method: string,
  path: string,
  body?: unknown,
  opts: RequestOptions = {},
): Promise<T> {
  const init: RequestInit = {
    method,
    credentials: 'same-origin',
    headers: { Accept: 'application/json' },
    signal: opts.signal,
    keepalive: opts.keepalive,
  };
  if (method !== 'GET' && method !== 'HEAD') {
    // The server refuses cookie-authenticated changes without both headers.
    init.headers = {
      Accept: 'application/json',
      'Content-Type': 'application/json',
      'X-Requested-With': 'tamberlo',
    };
    init.body = JSON.stringify(body ?? {});
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch (err) {
    if (err instanceof DOMException && err.name === 'AbortError') throw err;
    throw new NetworkError();
  }
  if (!res.ok) {
    const err = await readError(res);
    if (res.status === 401 && !opts.expectUnauthorized && err.code !== 'invalid_credentials') {
      onSessionEnded();
    }
    throw err;
  }
  if (res.status === 204) return undefined as T;
  const text = await res.text();
  return (text ? JSON.parse(text) : undefined) as T;
}

// Answers asked for at start-up, beside the session check, so the first
// screen's data does not wait for it. Each serves one read, and only the
// screen the page was opened at (navigating drops them).
interface Early {
  promise: Promise<unknown>;
  value?: unknown;
}
const early = new Map<string, Early>();

export function prefetch(path: string): void {
  if (early.has(path)) return;
  const entry: Early = { promise: request('GET', path) };
  entry.promise.then(
    (value) => {
      entry.value = value;
    },
    () => {
      // The screen asks again and reports the error itself.
      if (early.get(path) === entry) early.delete(path);
    },
  );
  early.set(path, entry);
}

// The read of `path` started with the page, if any, and its answer when it
// has already arrived (a first render needs no loading state then).
export function takePrefetched<T>(path: string): { promise: Promise<T>; value?: T } | undefined {
  const entry = early.get(path);
  if (!entry) return undefined;
  early.delete(path);
  return entry as { promise: Promise<T>; value?: T };
}

export function forgetPrefetched(): void {
  early.clear();
}

const get = <T>(path: string, signal?: AbortSignal): Promise<T> => {
  const entry = early.get(path);
  if (entry) {
    early.delete(path);
    return entry.promise as Promise<T>;
  }
  return request<T>('GET', path, undefined, { signal });
};

const q = encodeURIComponent;

// Paths of the reads a screen may find already under way.
export const paths = {
  album: (id: string) => `/api/albums/${q(id)}`,
  artist: (id: string) => `/api/artists/${q(id)}`,
  playlist: (id: string) => `/api/playlists/${q(id)}`,
  albums: (list: AlbumListName, limit: number, offset = 0) =>
    `/api/albums?list=${list}&limit=${limit}&offset=${offset}`,
};

export const api = {
  login: (username: string, password: string) =>
    request<{ token: string; user: User }>(
      'POST',
      '/api/auth/login',
      { username, password },
      { expectUnauthorized: true },
    ),
  logout: () => request<void>('POST', '/api/auth/logout', {}, { expectUnauthorized: true }),
  me: () => request<User>('GET', '/api/me', undefined, { expectUnauthorized: true }),
  changePassword: (current_password: string, new_password: string) =>
    request<void>('PUT', '/api/me/password', { current_password, new_password }),
  sessions: () => get<{ sessions: Session[] }>('/api/me/sessions'),
  endSession: (id: string) => request<void>('DELETE', `/api/me/sessions/${q(id)}`),

  artists: (limit: number, offset: number, signal?: AbortSignal) =>
    get<Page<Artist>>(`/api/artists?sort=alpha&limit=${limit}&offset=${offset}`, signal),
  artistIndex: () =>
    request<{ letters: ArtistLetter[] }>('GET', '/api/artists/index', undefined, {}),
  artist: (id: string) => get<ArtistDetail>(paths.artist(id)),
  album: (id: string) => get<AlbumDetail>(paths.album(id)),
  track: (id: string) => get<Track>(`/api/tracks/${q(id)}`),
  albums: (list: AlbumListName, limit: number, offset = 0) =>
    get<Page<Album>>(paths.albums(list, limit, offset)),
  search: (text: string, limit: number, signal?: AbortSignal) =>
    get<SearchResult>(`/api/search?q=${q(text)}&limit=${limit}`, signal),
  lyrics: (id: string, signal?: AbortSignal) => get<Lyrics>(`/api/tracks/${q(id)}/lyrics`, signal),
  starred: () => get<{ artists: Artist[]; albums: Album[]; tracks: Track[] }>('/api/me/starred'),

  star: (kind: ItemKind, id: string, on: boolean) =>
    request<void>(on ? 'PUT' : 'DELETE', `/api/${kind}/${q(id)}/star`),
  rate: (kind: ItemKind, id: string, rating: number) =>
    request<void>('PUT', `/api/${kind}/${q(id)}/rating`, { rating }),
  nowPlaying: (track_id: string) => request<void>('POST', '/api/now-playing', { track_id }),
  recordPlay: (id: string) => request<void>('POST', `/api/tracks/${q(id)}/plays`, {}),

  playlists: () => get<{ playlists: Playlist[] }>('/api/playlists'),
  playlist: (id: string) => get<PlaylistDetail>(paths.playlist(id)),
  createPlaylist: (name: string, isPublic: boolean, track_ids: string[] = []) =>
    request<PlaylistDetail>('POST', '/api/playlists', { name, public: isPublic, track_ids }),
  updatePlaylist: (id: string, change: { name?: string; comment?: string; public?: boolean }) =>
    request<PlaylistDetail>('PATCH', `/api/playlists/${q(id)}`, change),
  deletePlaylist: (id: string) => request<void>('DELETE', `/api/playlists/${q(id)}`),
  replacePlaylistTracks: (id: string, track_ids: string[]) =>
    request<PlaylistDetail>('PUT', `/api/playlists/${q(id)}/tracks`, { track_ids }),
  appendPlaylistTracks: (id: string, track_ids: string[]) =>
    request<PlaylistDetail>('POST', `/api/playlists/${q(id)}/tracks`, { track_ids }),

  queue: () => get<SavedQueue>('/api/me/queue'),
  saveQueue: (
    body: { track_ids: string[]; current_index?: number; position_ms?: number },
    keepalive = false,
  ) => request<void>('PUT', '/api/me/queue', body, { keepalive }),

  users: (limit: number, offset: number) =>
    get<Page<User>>(`/api/admin/users?limit=${limit}&offset=${offset}`),
  createUser: (body: Permissions & { username: string; password: string }) =>
    request<{ user: User; api_token: string }>('POST', '/api/admin/users', body),
  updateUser: (id: string, body: Partial<Permissions> & { username?: string; password?: string }) =>
    request<User>('PATCH', `/api/admin/users/${q(id)}`, body),
  deleteUser: (id: string) => request<void>('DELETE', `/api/admin/users/${q(id)}`),
  newApiToken: (id: string) =>
    request<{ api_token: string }>('POST', `/api/admin/users/${q(id)}/api-token`, {}),
  scan: () => request<ScanStats>('POST', '/api/admin/scan', {}),
  libraryStats: () => get<LibraryStats>('/api/admin/stats'),
};

export function coverUrl(albumId: string, size = 300): string {
  return `/api/albums/${q(albumId)}/cover?size=${size}`;
}

// A picture link the API gave (cover_url, image_url) at a size; nothing
// when the API gave none, so the screen draws its own placeholder instead of
// asking for a picture that is not there.
export function sized(url: string | undefined, size: number): string | undefined {
  return url ? `${url}?size=${size}` : undefined;
}

export function errorText(err: unknown): string {
  if (err instanceof ApiError || err instanceof NetworkError) return err.message;
  if (err instanceof Error) return err.message;
  return String(err);
}

export interface ScanStatus {
  scanning: boolean;
  scanned: number;
  last_scan?: {
    started_at: string;
    finished_at: string;
    stats: ScanStats;
    error?: string;
  };
}

// Replaces the signed-in user's API token; the old one stops working at once.
export function regenerateMyApiToken(): Promise<{ api_token: string }> {
  return request<{ api_token: string }>('POST', '/api/me/api-token', {});
}

export function scanStatus(signal?: AbortSignal): Promise<ScanStatus> {
  return request<ScanStatus>('GET', '/api/admin/scan', undefined, { signal });
}
